# Libraries, headers, programs and the package that find_package(accountstore)
# reads: targets accountstore::jstrings, ::coreclasses, ::accountstore and
# ::playerprops, as add_subdirectory gives them.
include(CMakePackageConfigHelpers)

set(ACCOUNTSTORE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/accountstore)

install(TARGETS jstrings coreclasses accountstore playerprops
  EXPORT accountstoreTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  OBJECTS DESTINATION ${CMAKE_INSTALL_LIBDIR}/accountstore)
install(FILES jstrings/jstrings.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/jstrings)
install(FILES coreclasses/coreclasses.h coreclasses/atomicfile.h
  coreclasses/regularfile.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/coreclasses)
install(FILES
    accountstore/accountfiles.h
    accountstore/accountstore.h
    accountstore/accounttext.h
    accountstore/backgroundwriter.h
    accountstore/coding.h
    accountstore/limits.h
    accountstore/propertylist.h
    accountstore/serveraccount.h
    accountstore/tempaccount.h
    accountstore/weapons.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/accountstore)
# The header the libraries were compiled against, whichever it was.
install(FILES ${ACCOUNTSTORE_HOST_DIR_ABS}/host.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/accountstore/host)
if(ACCOUNTSTORE_BUILD_PROGRAMS)
  install(TARGETS stats stats-accountname accountcheck accountbackup RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT accountstoreTargets
  NAMESPACE accountstore::
  DESTINATION ${ACCOUNTSTORE_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/accountstoreConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/accountstoreConfig.cmake
  INSTALL_DESTINATION ${ACCOUNTSTORE_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/accountstoreConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
    ${CMAKE_CURRENT_BINARY_DIR}/accountstoreConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/accountstoreConfigVersion.cmake
  DESTINATION ${ACCOUNTSTORE_CMAKE_DIR})

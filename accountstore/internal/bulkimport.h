// The bulk import at start-up: accounts.txt, one account text per line.
#ifndef ACCOUNTSTORE_BULKIMPORT_H
#define ACCOUNTSTORE_BULKIMPORT_H

namespace accountstore::internal {

class ErrorReport;
class Registry;
class WebReachNotes;

// Imports a pending accounts.txt (or what a killed import left) into
// `accounts` through the loaded registry, and saves the list with the new
// entries. The files it claims are told to webreach.
void ImportBulk(Registry* registry, WebReachNotes* webreach, ErrorReport* report);

}  // namespace accountstore::internal

#endif

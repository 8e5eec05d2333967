// The bulk import at start-up: accounts.txt, one account text per line.
#ifndef ACCOUNTSTORE_BULKIMPORT_H
#define ACCOUNTSTORE_BULKIMPORT_H

namespace accountstore::internal {

class ErrorReport;

// Imports a pending accounts.txt (or what a killed import left) into
// `accounts`, and saves the list with the new entries.
void ImportBulk(ErrorReport* report);

}  // namespace accountstore::internal

#endif

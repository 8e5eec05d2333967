// accountslist.txt, line by line through the store's own list parser:
// lines that do not load, entries a save would refuse or write back
// differently, names taken twice and file numbers used twice. Fills the
// run's entries for the checks after it.
#ifndef ACCOUNTCHECK_LISTCHECK_H
#define ACCOUNTCHECK_LISTCHECK_H

#include <cstddef>
#include <string>

#include "accountcheck/checkrun.h"

void CheckList(CheckRun* run);

// One list line of length bytes, of which line holds the first; number is
// its line, or its record when it comes from the journal.
void CheckListLine(CheckRun* run, const std::string& line, size_t length, long number,
                   bool journal);

// Warns when fewer than a tenth of the file numbers the list can hold are
// left unused, with how many are.
void CheckFileNumbers(CheckRun* run);

#endif

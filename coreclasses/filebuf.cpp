/*
 * Gives the shared scratch buffer its storage, zeroed at program start.
 */
#include "coreclasses/coreclasses.h"

char filebuf[FILEBUF_SIZE];

// Profile (INI) services; placeholder until the text format lands.
#include "host.h"

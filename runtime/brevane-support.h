// Platform facts for the managed class library, reached by platform
// invocation: time zones, the current locale's country, standard folders.
//
// Ownership: every string, array and buffer returned is newly allocated with
// malloc; the caller frees it (and, for the name array, each element) with
// free(). Nothing is cached; every function is safe on any thread.
#ifndef BREVANE_SUPPORT_H
#define BREVANE_SUPPORT_H

#include "brevane.h"

// The compiled zone-database entry of the zone named `name` (UTF-8), or of the
// local zone when `name` is null, passed through uninterpreted. Its length is
// stored through `size` (when not null). An unknown or malformed name gives an
// empty, still non-null, buffer and a length of 0. Null only when memory runs
// out (length 0).
BREVANE_API uint8_t *brevane_timezone_get_data(const char *name, int32_t *size);

// Every time-zone name Foundation knows, in its order; the number is stored
// through `count` (when not null). Null only when memory runs out (count 0).
BREVANE_API char **brevane_timezone_get_names(int32_t *count);

// The current locale's country code, or null when it has none.
BREVANE_API char *brevane_get_locale_country_code(void);

// The user-domain path of the standard folder `folder` (an
// NSSearchPathDirectory value), or null when the folder has none there.
BREVANE_API char *brevane_GetFolderPath(int32_t folder);

// Wide-area networking needs no waking here: accepts any argument, even null.
BREVANE_API void brevane_start_wwan(const char *uri);

#endif

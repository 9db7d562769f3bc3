// Marks the Apple-named entry points the platform layer exports from the
// launcher; everything else stays hidden.
#ifndef BREVANE_PLATFORM_EXPORT_H
#define BREVANE_PLATFORM_EXPORT_H
#define PLATFORM_API extern "C" __attribute__((visibility("default")))
#endif

/* Whether two type encodings lay out the same members, whatever the
 * structures' names: Foundation keeps a CGPoint as its own point type of the
 * same layout, and NSValues of either must be interchangeable. */
#ifndef BREVANE_PLATFORM_ENCODING_LAYOUT_H
#define BREVANE_PLATFORM_ENCODING_LAYOUT_H

#ifdef __cplusplus
extern "C" {
#endif

bool platform_same_encoding_layout(const char *a, const char *b);

#ifdef __cplusplus
}
#endif

#endif

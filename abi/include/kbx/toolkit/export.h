// KBX_EXPORT marks what libKBXClient.so promises to other modules and to the
// host. Everything else is hidden: the library is built with hidden
// visibility by default and a version script that keeps only these names.
#ifndef KBX_TOOLKIT_EXPORT_H_
#define KBX_TOOLKIT_EXPORT_H_

#if defined(KBX_BUILDING_LIBRARY)
#define KBX_EXPORT __attribute__((visibility("default")))
#else
#define KBX_EXPORT
#endif

#endif  // KBX_TOOLKIT_EXPORT_H_

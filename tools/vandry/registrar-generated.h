// The symbols of the registrar's output for the binding assembly
// (registrar-generated.mm, generated into the build tree): the registration
// map, its tables, and the function that fills it.
#ifndef BREVANE_REGISTRAR_GENERATED_H
#define BREVANE_REGISTRAR_GENERATED_H

#include "registration-map.h"

// Static data, never freed. Only the handles of the class map are written,
// once, by brevane_create_classes_Brevane_iOS.
BREVANE_EXTERN_C RegistrationMap __brevane_registration_map;
BREVANE_EXTERN_C const char *__brevane_registration_assemblies[];
BREVANE_EXTERN_C ClassMapEntry __brevane_class_map[];
BREVANE_EXTERN_C const TokenReference __brevane_token_references[];
BREVANE_EXTERN_C const SkippedTypeEntry __brevane_skipped_map[];
BREVANE_EXTERN_C const ProtocolWrapperEntry __brevane_protocol_wrapper_map[];

// What the registrar generated beside the map: classes by kind, methods by
// kind and the trampolines they share. Checked against the classes the
// runtime registered.
struct BrevaneBridgeCounts {
  int32_t classes;
  int32_t protocol_models;
  int32_t roots;
  int32_t roots_over_nsobject;
  int32_t roots_over_cifilter;
  int32_t subclasses;
  int32_t methods;
  int32_t bridge_methods;
  int32_t init;
  int32_t init_with_coder;
  int32_t other_constructors;
  int32_t conforms_to_protocol;
  int32_t exported;
  int32_t class_methods;
  int32_t trampolines;
  int32_t single_use_trampolines;
  int32_t cache_slots;
  int32_t init_trampolines;
  int32_t init_with_coder_trampolines;
  int32_t conforms_to_protocol_trampolines;
};
BREVANE_EXTERN_C const BrevaneBridgeCounts __brevane_bridge_counts;

// One row per generated class, `classes` rows in class-map order; the kind
// codes are the values of the registrar's ClassKind.
enum : int32_t { BrevaneBridgeModel = 0, BrevaneBridgeRoot = 1, BrevaneBridgeSubclass = 2 };
struct BrevaneBridgeClass {
  const char *name;
  int32_t kind;
  int32_t methods;
};
BREVANE_EXTERN_C const BrevaneBridgeClass __brevane_bridge_classes[];

// Fills every handle of the class map with objc_getClass (0 for a class that
// does not exist in this process), then registers the map with the host.
// Called once, by the set-up hook, before the managed runtime starts.
BREVANE_API void brevane_create_classes_Brevane_iOS(void);

#endif

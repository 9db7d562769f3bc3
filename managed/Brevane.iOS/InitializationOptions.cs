// The record the host hands to Runtime.Initialize. Its layout is shared with
// the host byte for byte (48 bytes, natural alignment), so the field order and
// widths here must never change; tests/bridge/layout_test.mm compares them
// with the host's.
using System;
using System.Runtime.InteropServices;

namespace ObjCRuntime {

#pragma warning disable 649 // every field is written by the host, never by managed code
	[StructLayout (LayoutKind.Sequential)]
	public unsafe struct InitializationOptions {
		internal int Size;                            // @0: the record's size as the host knows it
		internal int Flags;                           // @4: bit set of the host
		internal IntPtr* Delegates;                   // @8: the table of managed callbacks to fill
		internal IntPtr* Trampolines;                 // @16: the host's method-implementation entry points
		internal IntPtr RegistrationMap;              // @24: generated class map, or null
		internal int MarshalObjectiveCExceptionMode;  // @32
		internal int MarshalManagedExceptionMode;     // @36
		internal IntPtr AssemblyLocations;            // @40: assembly-name to directory table, or null
	}
#pragma warning restore 649

	// The host's entry points that a class registered at run time uses as method
	// implementations, in the order of the host's table. The two unused
	// positions are null in the table.
	enum TrampolineKind {
		Normal = 0,
		Stret = 1,
		FpretSingle = 2,
		FpretDouble = 3,
		Release = 4,
		Retain = 5,
		Static = 6,
		Constructor = 7,
		// 8 is unused
		StaticFpretSingle = 9,
		StaticFpretDouble = 10,
		StaticStret = 11,
		// 12 is unused
		LongRet = 13,
		StaticLongRet = 14,
		GetGCHandle = 15,
		SetGCHandle = 16,
	}
}

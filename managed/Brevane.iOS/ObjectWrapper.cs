// The host passes managed objects as raw Mono object pointers and takes them
// back the same way. Overlaying a reference and a pointer-sized field turns one
// into the other without pinning or a GC handle; the caller keeps the object
// alive (it is on the native stack, which the collector scans).
using System;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;

namespace ObjCRuntime {

	[StructLayout (LayoutKind.Explicit)]
	struct ObjectWrapper {
		[FieldOffset (0)] object obj;
		[FieldOffset (0)] IntPtr handle;

		[MethodImpl (MethodImplOptions.AggressiveInlining)]
		internal static object Convert (IntPtr obj)
		{
			var wrapper = default (ObjectWrapper);
			wrapper.handle = obj;
			return wrapper.obj;
		}

		[MethodImpl (MethodImplOptions.AggressiveInlining)]
		internal static IntPtr Convert (object obj)
		{
			var wrapper = default (ObjectWrapper);
			wrapper.obj = obj;
			return wrapper.handle;
		}
	}
}

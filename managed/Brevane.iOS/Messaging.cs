// Message sends, one declaration per signature the binding and apps use.
// The host redirects these entry points of the library to its own wrappers,
// which turn Objective-C exceptions into managed ones. Objective-C BOOL is one
// byte, hence the I1 marshalling of every bool.
//
// The _stret forms take the address of the result buffer first, as the
// x86-64 convention passes a structure returned in memory.
using System;
using System.Runtime.InteropServices;

namespace ObjCRuntime {

	public static class Messaging {
		const string LIBOBJC = "/usr/lib/libobjc.dylib";

		// objc_msgSend

		[DllImport (LIBOBJC, EntryPoint = "objc_msgSend")]
		public static extern IntPtr IntPtr_objc_msgSend (IntPtr receiver, IntPtr selector);

		[DllImport (LIBOBJC, EntryPoint = "objc_msgSend")]
		public static extern IntPtr IntPtr_objc_msgSend_IntPtr (IntPtr receiver, IntPtr selector, IntPtr arg1);

		[DllImport (LIBOBJC, EntryPoint = "objc_msgSend")]
		public static extern IntPtr IntPtr_objc_msgSend_IntPtr_IntPtr (IntPtr receiver, IntPtr selector, IntPtr arg1, IntPtr arg2);

		[DllImport (LIBOBJC, EntryPoint = "objc_msgSend")]
		public static extern IntPtr IntPtr_objc_msgSend_IntPtr_ulong (IntPtr receiver, IntPtr selector, IntPtr arg1, ulong arg2);

		[DllImport (LIBOBJC, EntryPoint = "objc_msgSend")]
		public static extern IntPtr IntPtr_objc_msgSend_IntPtr_ulong_ulong (IntPtr receiver, IntPtr selector, IntPtr arg1, ulong arg2, ulong arg3);

		[DllImport (LIBOBJC, EntryPoint = "objc_msgSend")]
		public static extern IntPtr IntPtr_objc_msgSend_int (IntPtr receiver, IntPtr selector, int arg1);

		[DllImport (LIBOBJC, EntryPoint = "objc_msgSend")]
		public static extern IntPtr IntPtr_objc_msgSend_long (IntPtr receiver, IntPtr selector, long arg1);

		[DllImport (LIBOBJC, EntryPoint = "objc_msgSend")]
		public static extern IntPtr IntPtr_objc_msgSend_ulong (IntPtr receiver, IntPtr selector, ulong arg1);

		[DllImport (LIBOBJC, EntryPoint = "objc_msgSend")]
		public static extern IntPtr IntPtr_objc_msgSend_double (IntPtr receiver, IntPtr selector, double arg1);

		[DllImport (LIBOBJC, EntryPoint = "objc_msgSend")]
		public static extern IntPtr IntPtr_objc_msgSend_bool (IntPtr receiver, IntPtr selector, [MarshalAs (UnmanagedType.I1)] bool arg1);

		[DllImport (LIBOBJC, EntryPoint = "objc_msgSend")]
		public static extern void void_objc_msgSend (IntPtr receiver, IntPtr selector);

		[DllImport (LIBOBJC, EntryPoint = "objc_msgSend")]
		public static extern void void_objc_msgSend_IntPtr (IntPtr receiver, IntPtr selector, IntPtr arg1);

		[DllImport (LIBOBJC, EntryPoint = "objc_msgSend")]
		public static extern void void_objc_msgSend_IntPtr_IntPtr (IntPtr receiver, IntPtr selector, IntPtr arg1, IntPtr arg2);

		[DllImport (LIBOBJC, EntryPoint = "objc_msgSend")]
		public static extern void void_objc_msgSend_int (IntPtr receiver, IntPtr selector, int arg1);

		[DllImport (LIBOBJC, EntryPoint = "objc_msgSend")]
		public static extern void void_objc_msgSend_bool (IntPtr receiver, IntPtr selector, [MarshalAs (UnmanagedType.I1)] bool arg1);

		[DllImport (LIBOBJC, EntryPoint = "objc_msgSend")]
		public static extern int int_objc_msgSend (IntPtr receiver, IntPtr selector);

		[DllImport (LIBOBJC, EntryPoint = "objc_msgSend")]
		public static extern int int_objc_msgSend_int (IntPtr receiver, IntPtr selector, int arg1);

		[DllImport (LIBOBJC, EntryPoint = "objc_msgSend")]
		public static extern long long_objc_msgSend (IntPtr receiver, IntPtr selector);

		[DllImport (LIBOBJC, EntryPoint = "objc_msgSend")]
		public static extern ulong ulong_objc_msgSend (IntPtr receiver, IntPtr selector);

		[DllImport (LIBOBJC, EntryPoint = "objc_msgSend")]
		public static extern float float_objc_msgSend (IntPtr receiver, IntPtr selector);

		[DllImport (LIBOBJC, EntryPoint = "objc_msgSend")]
		public static extern double double_objc_msgSend (IntPtr receiver, IntPtr selector);

		[DllImport (LIBOBJC, EntryPoint = "objc_msgSend")]
		public static extern double double_objc_msgSend_double (IntPtr receiver, IntPtr selector, double arg1);

		[DllImport (LIBOBJC, EntryPoint = "objc_msgSend")]
		public static extern double double_objc_msgSend_double_double (IntPtr receiver, IntPtr selector, double arg1, double arg2);

		[DllImport (LIBOBJC, EntryPoint = "objc_msgSend")]
		public static extern float float_objc_msgSend_float (IntPtr receiver, IntPtr selector, float arg1);

		[DllImport (LIBOBJC, EntryPoint = "objc_msgSend")]
		public static extern long long_objc_msgSend_long (IntPtr receiver, IntPtr selector, long arg1);

		[DllImport (LIBOBJC, EntryPoint = "objc_msgSend")]
		[return: MarshalAs (UnmanagedType.I1)]
		public static extern bool bool_objc_msgSend_int (IntPtr receiver, IntPtr selector, int arg1);

		// `arg1` is the address of the caller's variable, as for an out object parameter.
		[DllImport (LIBOBJC, EntryPoint = "objc_msgSend")]
		[return: MarshalAs (UnmanagedType.I1)]
		public static extern bool bool_objc_msgSend_out_IntPtr (IntPtr receiver, IntPtr selector, out IntPtr arg1);

		[DllImport (LIBOBJC, EntryPoint = "objc_msgSend")]
		[return: MarshalAs (UnmanagedType.I1)]
		public static extern bool bool_objc_msgSend (IntPtr receiver, IntPtr selector);

		[DllImport (LIBOBJC, EntryPoint = "objc_msgSend")]
		[return: MarshalAs (UnmanagedType.I1)]
		public static extern bool bool_objc_msgSend_IntPtr (IntPtr receiver, IntPtr selector, IntPtr arg1);

		// For the binding's everyday Foundation members.

		[DllImport (LIBOBJC, EntryPoint = "objc_msgSend")]
		public static extern void void_objc_msgSend_IntPtr_IntPtr_bool (IntPtr receiver, IntPtr selector, IntPtr arg1, IntPtr arg2, [MarshalAs (UnmanagedType.I1)] bool arg3);

		[DllImport (LIBOBJC, EntryPoint = "objc_msgSend")]
		public static extern IntPtr IntPtr_objc_msgSend_double_IntPtr_IntPtr_IntPtr_bool (IntPtr receiver, IntPtr selector, double arg1, IntPtr arg2, IntPtr arg3, IntPtr arg4, [MarshalAs (UnmanagedType.I1)] bool arg5);

		[DllImport (LIBOBJC, EntryPoint = "objc_msgSend")]
		public static extern void void_objc_msgSend_IntPtr_IntPtr_IntPtr_IntPtr (IntPtr receiver, IntPtr selector, IntPtr arg1, IntPtr arg2, IntPtr arg3, IntPtr arg4);

		[DllImport (LIBOBJC, EntryPoint = "objc_msgSend")]
		public static extern IntPtr IntPtr_objc_msgSend_IntPtr_long_IntPtr (IntPtr receiver, IntPtr selector, IntPtr arg1, long arg2, IntPtr arg3);

		[DllImport (LIBOBJC, EntryPoint = "objc_msgSend")]
		[return: MarshalAs (UnmanagedType.I1)]
		public static extern bool bool_objc_msgSend_IntPtr_IntPtr (IntPtr receiver, IntPtr selector, IntPtr arg1, IntPtr arg2);

		[DllImport (LIBOBJC, EntryPoint = "objc_msgSend")]
		public static extern IntPtr IntPtr_objc_msgSend_IntPtr_double_IntPtr_IntPtr_IntPtr_bool (IntPtr receiver, IntPtr selector, IntPtr arg1, double arg2, IntPtr arg3, IntPtr arg4, IntPtr arg5, [MarshalAs (UnmanagedType.I1)] bool arg6);

		// objc_msgSendSuper: `super` is the address of an objc_super record
		// (receiver, class to start the lookup in).

		[DllImport (LIBOBJC, EntryPoint = "objc_msgSendSuper")]
		public static extern IntPtr IntPtr_objc_msgSendSuper (IntPtr super, IntPtr selector);

		[DllImport (LIBOBJC, EntryPoint = "objc_msgSendSuper")]
		public static extern IntPtr IntPtr_objc_msgSendSuper_IntPtr (IntPtr super, IntPtr selector, IntPtr arg1);

		[DllImport (LIBOBJC, EntryPoint = "objc_msgSendSuper")]
		public static extern void void_objc_msgSendSuper (IntPtr super, IntPtr selector);

		[DllImport (LIBOBJC, EntryPoint = "objc_msgSendSuper")]
		public static extern void void_objc_msgSendSuper_IntPtr (IntPtr super, IntPtr selector, IntPtr arg1);

		[DllImport (LIBOBJC, EntryPoint = "objc_msgSendSuper")]
		[return: MarshalAs (UnmanagedType.I1)]
		public static extern bool bool_objc_msgSendSuper_IntPtr (IntPtr super, IntPtr selector, IntPtr arg1);

		// Structure results returned in memory.

		[DllImport (LIBOBJC, EntryPoint = "objc_msgSend_stret")]
		public static extern void void_objc_msgSend_stret (IntPtr result, IntPtr receiver, IntPtr selector);

		[DllImport (LIBOBJC, EntryPoint = "objc_msgSend_stret")]
		public static extern void void_objc_msgSend_stret_IntPtr (IntPtr result, IntPtr receiver, IntPtr selector, IntPtr arg1);

		[DllImport (LIBOBJC, EntryPoint = "objc_msgSendSuper_stret")]
		public static extern void void_objc_msgSendSuper_stret (IntPtr result, IntPtr super, IntPtr selector);

		[DllImport (LIBOBJC, EntryPoint = "objc_msgSendSuper_stret")]
		public static extern void void_objc_msgSendSuper_stret_IntPtr (IntPtr result, IntPtr super, IntPtr selector, IntPtr arg1);
	}
}

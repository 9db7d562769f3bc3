// Objective-C classes for the managed subclasses of NSObject that apps
// declare, registered the first time a class is needed. Their instances carry
// the host's GC-handle word (kept by the host's get and set trampolines), and
// their retain and release run through the host's trampolines, which turn the
// peer's handle strong while native code holds the object and weak when only
// the peer does.
using System;
using System.Runtime.InteropServices;
using Foundation;

namespace ObjCRuntime {

	static class Registrar {
		static readonly object registrar_lock = new object ();

		// The class registered for `type`, or IntPtr.Zero for the binding's own
		// types, whose classes the system provides.
		internal static IntPtr RegisterClass (Type type)
		{
			if (type.Assembly == typeof (NSObject).Assembly || type.ContainsGenericParameters || !typeof (NSObject).IsAssignableFrom (type))
				return IntPtr.Zero;

			lock (registrar_lock) {
				string name = TypeMap.GetClassName (type);
				IntPtr cls = Class.GetHandle (name);
				if (cls != IntPtr.Zero)
					return cls;

				IntPtr superclass = TypeMap.FindClass (type.BaseType);
				cls = objc_allocateClassPair (superclass, name, IntPtr.Zero);
				if (cls == IntPtr.Zero)
					throw new InvalidOperationException (string.Format (
						"Could not register the Objective-C class {0} for the managed type {1}.", name, type.FullName));
				AddMethod (cls, "retain", TrampolineKind.Retain, "@@:");
				AddMethod (cls, "release", TrampolineKind.Release, "v@:");
				AddMethod (cls, "brevaneGetGCHandle", TrampolineKind.GetGCHandle, "i@:");
				AddMethod (cls, "brevaneSetGCHandle:", TrampolineKind.SetGCHandle, "v@:i");
				objc_registerClassPair (cls);
				return cls;
			}
		}

		static void AddMethod (IntPtr cls, string selector, TrampolineKind kind, string types)
		{
			IntPtr implementation = Runtime.GetTrampoline (kind);
			if (implementation == IntPtr.Zero)
				throw new InvalidOperationException (string.Format ("The host has no {0} trampoline.", kind));
			class_addMethod (cls, Selector.GetHandle (selector), implementation, types);
		}

		[DllImport ("__Internal")]
		static extern IntPtr objc_allocateClassPair (IntPtr superclass, string name, IntPtr extra_bytes);

		[DllImport ("__Internal")]
		static extern void objc_registerClassPair (IntPtr cls);

		[DllImport ("__Internal")]
		static extern byte class_addMethod (IntPtr cls, IntPtr selector, IntPtr implementation, string types);
	}
}

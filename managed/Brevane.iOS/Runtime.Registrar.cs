// The managed callbacks that answer from the registration map: the method a
// generated bridge method names by TokenId, and the managed type of a class.
using System;
using System.Reflection;
using System.Runtime.InteropServices;

namespace ObjCRuntime {

	public static partial class Runtime {
		// 19: the reflection object of the method a TokenId names.
		static IntPtr GetMethodFromTokenCore (uint token_ref)
		{
			// Qualified: inside Runtime, RegistrationMap is the record's pointer.
			ObjCRuntime.RegistrationMap map = ObjCRuntime.RegistrationMap.Current;
			if (map == null)
				throw new InvalidOperationException (string.Format (
					"Cannot resolve the TokenId 0x{0:x}: the host registered no registration map for this assembly.", token_ref));
			MethodBase method = map.ResolveMethod (token_ref);
			return ObjectWrapper.Convert (method);
		}

		// 29: the full name of the managed type that stands for a class, or for
		// the nearest class in its chain that has one.
		static IntPtr LookupManagedTypeNameCore (IntPtr cls)
		{
			if (cls == IntPtr.Zero)
				throw new ArgumentNullException (nameof (cls));
			Type type = TypeMap.FindType (cls);
			if (type == null)
				throw new ArgumentException (string.Format (
					"No managed type stands for the Objective-C class {0} or any of its superclasses.", Class.GetName (cls)), nameof (cls));
			return Marshal.StringToHGlobalAnsi (type.FullName);
		}
	}
}

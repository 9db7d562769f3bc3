// A read-only view of the registration map as the runtime decodes it, for
// launch tests and diagnostics. Counts are 0 when the runtime uses no map.
using System;
using System.Reflection;

namespace ObjCRuntime {

	public static class RegistrationMapDiagnostics {
		// Whether the host passed a map generated from this assembly.
		public static bool IsUsable => RegistrationMap.Current != null;

		public static int AssemblyCount => Current (m => m.AssemblyCount);
		public static int ClassMapCount => Current (m => m.ClassCount);
		public static int NestedTypeCount => Current (m => m.NestedTypeCount);
		public static int TokenReferenceCount => Current (m => m.TokenReferenceCount);
		public static int SkippedTypeCount => Current (m => m.SkippedTypeCount);
		public static int ProtocolWrapperCount => Current (m => m.ProtocolWrapperCount);

		// The managed type that stands for a class or the nearest of its
		// superclasses, or null.
		public static Type FindType (IntPtr cls) => TypeMap.FindType (cls);

		// The class registered for exactly `type`; IntPtr.Zero when there is none
		// or it is not available in this process.
		public static IntPtr FindClass (Type type) => TypeMap.GetClassHandle (type);

		// The wrapper type of a protocol interface, or null.
		public static Type FindProtocolWrapperType (Type protocol) => TypeMap.FindProtocolWrapperType (protocol);

		// The TokenId by which the map names a type or method, or 0xFFFFFFFF.
		public static uint GetTokenId (MemberInfo member)
		{
			RegistrationMap map = RegistrationMap.Current;
			return map == null ? RegistrationMap.NoToken : map.GetTokenId (member);
		}

		// The type or method a TokenId names.
		public static MemberInfo ResolveTokenId (uint tokenId)
		{
			RegistrationMap map = RegistrationMap.Current;
			if (map == null)
				throw new InvalidOperationException ("The runtime uses no registration map.");
			return map.Resolve (tokenId);
		}

		static int Current (Func<RegistrationMap, int> count)
		{
			RegistrationMap map = RegistrationMap.Current;
			return map == null ? 0 : count (map);
		}
	}
}

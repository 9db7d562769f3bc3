// A read-only view of what the host passed to the runtime and announced to it,
// for launch tests and diagnostics.
using System;
using System.Reflection;

namespace ObjCRuntime {

	public static class RuntimeDiagnostics {
		// Whether the host has run Runtime.Initialize.
		public static bool IsInitialized => Runtime.IsInitialized;

		// The fields of the record Runtime.Initialize received (zero before).
		public static int OptionsSize => Runtime.OptionsSize;
		public static int OptionsFlags => Runtime.OptionsFlags;
		public static MarshalObjectiveCExceptionMode ObjectiveCExceptionMode => Runtime.ObjectiveCExceptionMode;
		public static MarshalManagedExceptionMode ManagedExceptionMode => Runtime.ManagedExceptionMode;
		public static bool HasRegistrationMap => Runtime.HasRegistrationMap;
		public static bool HasAssemblyLocations => Runtime.HasAssemblyLocations;

		// The assemblies the host registered, in order, each once.
		public static Assembly [] RegisteredAssemblies => Runtime.GetRegisteredAssemblies ();

		// How many registrations the host made, repeats included.
		public static int AssemblyRegistrationCount => Runtime.AssemblyRegistrationCount;

		// The app's executable assembly as the host announced it, or null.
		public static Assembly EntryAssembly => Runtime.EntryAssembly;

		// Whether the runtime still pairs a peer with the native object at
		// `handle` (the address is only compared, never dereferenced).
		public static bool IsPaired (IntPtr handle) => Runtime.IsPaired (handle);

		// The name of the host entry point kind that runs the member `type`
		// exports for `selector` (a constructor, a class method or an instance
		// method), or null when it exports none.
		public static string GetExportKind (Type type, string selector, bool is_static, bool is_constructor)
		{
			TypeExports exports = ExportedMethods.Get (type);
			var table = is_constructor ? exports.Constructors : is_static ? exports.Static : exports.Instance;
			ExportedMethod method;
			return table.TryGetValue (selector, out method) ? method.Kind.ToString () : null;
		}
	}
}

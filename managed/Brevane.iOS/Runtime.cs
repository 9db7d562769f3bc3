// The managed half of the kit's runtime. The host calls Initialize once, right
// after the JIT starts and before the app's Main; from then on it reaches
// managed code through the callback table filled here.
using System;
using System.Collections.Generic;
using System.Reflection;
using Foundation;

namespace ObjCRuntime {

	public static partial class Runtime {
		static readonly object init_lock = new object ();
		static bool initialized;

		// The record lives in the host for the whole process and does not change
		// after Initialize.
		static unsafe InitializationOptions* options;
		static unsafe IntPtr* trampolines;
		const int TrampolineCount = 17;

		static MarshalObjectiveCExceptionMode objc_exception_mode;
		static MarshalManagedExceptionMode managed_exception_mode;

		// What Initialize received, kept for RuntimeDiagnostics.
		static int options_size;
		static int options_flags;
		static bool has_registration_map;
		static bool has_assembly_locations;

		static readonly object assemblies_lock = new object ();
		static readonly List<Assembly> registered_assemblies = new List<Assembly> ();
		static int assembly_registration_count;
		static Assembly entry_assembly;

		public static event MarshalManagedExceptionHandler MarshalManagedException;
		public static event MarshalObjectiveCExceptionHandler MarshalObjectiveCException;

		// Called by the host only, once. An exception thrown here is reported to
		// the host by Mono's invoke.
		public static unsafe void Initialize (InitializationOptions* options)
		{
			if (options == null)
				throw new ArgumentNullException (nameof (options));

			lock (init_lock) {
				if (initialized)
					throw new InvalidOperationException ("The Brevane runtime is already initialized.");
				if (options->Size < sizeof (InitializationOptions))
					throw new InvalidOperationException (string.Format (
						"The host's initialization record has {0} bytes; this runtime needs {1}.",
						options->Size, sizeof (InitializationOptions)));
				if (options->Delegates == null)
					throw new InvalidOperationException ("The host passed no table for the managed callbacks.");

				FillCallbackTable (options->Delegates);

				Runtime.options = options;
				trampolines = options->Trampolines;
				objc_exception_mode = (MarshalObjectiveCExceptionMode) options->MarshalObjectiveCExceptionMode;
				managed_exception_mode = (MarshalManagedExceptionMode) options->MarshalManagedExceptionMode;

				options_size = options->Size;
				options_flags = options->Flags;
				has_registration_map = options->RegistrationMap != IntPtr.Zero;
				has_assembly_locations = options->AssemblyLocations != IntPtr.Zero;

				initialized = true;
			}
		}

		internal static bool IsInitialized => initialized;

		// The generated class map and the assembly directory table, read on
		// demand by the parts of the runtime that use them.
		internal static unsafe IntPtr RegistrationMap => options == null ? IntPtr.Zero : options->RegistrationMap;
		internal static unsafe IntPtr AssemblyLocations => options == null ? IntPtr.Zero : options->AssemblyLocations;

		internal static unsafe IntPtr GetTrampoline (TrampolineKind kind)
		{
			int index = (int) kind;
			if (trampolines == null || index < 0 || index >= TrampolineCount)
				return IntPtr.Zero;
			return trampolines [index];
		}

		// Assemblies

		// The host announces every assembly it opens, the binding first. A
		// repeated announcement is counted but recorded once.
		static void RegisterAssembly (Assembly assembly)
		{
			if (assembly == null)
				throw new ArgumentNullException (nameof (assembly));
			lock (assemblies_lock) {
				assembly_registration_count++;
				if (!IsRegistered (assembly))
					registered_assemblies.Add (assembly);
			}
			TypeMap.AddAssembly (assembly);
		}

		// The classes of the app's types exist before its Main runs: those of
		// the executable and of the app assemblies it references, transitively
		// (which Mono would load only when managed code first needs them), so
		// native code may ask for them by name before managed code touches
		// them. Other assemblies the host announces register their classes on
		// first use.
		static void RegisterAppTypes (Assembly assembly)
		{
			if (assembly == typeof (NSObject).Assembly || !TypeMap.ReferencesBinding (assembly))
				return;
			lock (assemblies_lock) {
				foreach (Assembly done in types_registered) {
					if ((object) done == (object) assembly)
						return;
				}
				types_registered.Add (assembly);
			}
			Registrar.RegisterAssemblyTypes (assembly);
			foreach (AssemblyName reference in assembly.GetReferencedAssemblies ()) {
				if (IsFrameworkAssembly (reference) || reference.Name == TypeMap.BindingName)
					continue;
				Assembly referenced;
				try {
					referenced = Assembly.Load (reference);
				} catch (System.IO.FileNotFoundException) {
					continue; // a framework assembly the bundle lacks; nothing of ours is in it
				}
				TypeMap.AddAssembly (referenced);
				RegisterAppTypes (referenced);
			}
		}

		static readonly List<Assembly> types_registered = new List<Assembly> ();

		// The class library's assemblies are signed with one of a few keys;
		// none of them references the binding, so none is loaded for this.
		// (Compared as bytes: string formatting would start the culture
		// machinery at launch.)
		static readonly ulong [] framework_key_tokens = {
			0xb77a5c561934e089, // ECMA and mscorlib
			0xb03f5f7f11d50a3a, // the framework
			0x31bf3856ad364e35, // the framework's newer libraries
			0xcc7b13ffcd2ddd51, // the standard facades
			0x0738eb9f132ed756, // Mono's own
			0x84e04ff9cfb79065, // Mono's own, older
		};

		static bool IsFrameworkAssembly (AssemblyName name)
		{
			byte [] token = name.GetPublicKeyToken ();
			if (token == null || token.Length != 8)
				return false;
			ulong value = 0;
			for (int i = 0; i < 8; i++)
				value = value << 8 | token [i];
			foreach (ulong known in framework_key_tokens) {
				if (value == known)
					return true;
			}
			return false;
		}

		// By identity, without List.Contains: its default comparer is made
		// through reflection, which start-up would pay for.
		static bool IsRegistered (Assembly assembly)
		{
			foreach (Assembly registered in registered_assemblies) {
				if ((object) registered == (object) assembly)
					return true;
			}
			return false;
		}

		static void RegisterEntryAssembly (Assembly assembly)
		{
			if (assembly == null)
				throw new ArgumentNullException (nameof (assembly));
			lock (assemblies_lock)
				entry_assembly = assembly;
			TypeMap.AddAssembly (assembly);
			RegisterAppTypes (assembly);
		}

		internal static Assembly [] GetRegisteredAssemblies ()
		{
			lock (assemblies_lock)
				return registered_assemblies.ToArray ();
		}

		internal static int AssemblyRegistrationCount {
			get {
				lock (assemblies_lock)
					return assembly_registration_count;
			}
		}

		internal static Assembly EntryAssembly {
			get {
				lock (assemblies_lock)
					return entry_assembly;
			}
		}

		internal static int OptionsSize => options_size;
		internal static int OptionsFlags => options_flags;
		internal static bool HasRegistrationMap => has_registration_map;
		internal static bool HasAssemblyLocations => has_assembly_locations;
		internal static MarshalObjectiveCExceptionMode ObjectiveCExceptionMode => objc_exception_mode;
		internal static MarshalManagedExceptionMode ManagedExceptionMode => managed_exception_mode;

		// Exception marshalling: the mode for one exception, after the app's
		// handlers had their say.

		internal static MarshalManagedExceptionMode OnMarshalManagedException (Exception exception)
		{
			var handler = MarshalManagedException;
			if (handler == null)
				return managed_exception_mode;
			var args = new MarshalManagedExceptionEventArgs (exception, managed_exception_mode);
			handler (null, args);
			return args.ExceptionMode;
		}

		// `throwManagedAsDefault`: the caller's own default when the configured
		// mode is Default is to convert.
		internal static MarshalObjectiveCExceptionMode OnMarshalObjectiveCException (IntPtr nsException, bool throwManagedAsDefault)
		{
			var mode = objc_exception_mode;
			if (throwManagedAsDefault && mode == MarshalObjectiveCExceptionMode.Default)
				mode = MarshalObjectiveCExceptionMode.ConvertToManagedException;
			var handler = MarshalObjectiveCException;
			if (handler == null)
				return mode;
			var args = new MarshalObjectiveCExceptionEventArgs (nsException, mode);
			handler (null, args);
			return args.ExceptionMode;
		}
	}
}

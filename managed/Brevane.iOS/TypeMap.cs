// Which managed type stands for which Objective-C class. The binding's own
// types are looked up in the registration map that generated code hands to
// the host; the types of the assemblies the host announces (and the binding's,
// when there is no usable map) are learnt from the [Register] names of their
// NSObject subclasses. Assemblies are scanned on the first lookup after they
// arrive, so start-up does not pay for assemblies nobody asks about.
using System;
using System.Collections.Generic;
using System.Reflection;
using Foundation;

namespace ObjCRuntime {

	static class TypeMap {
		static readonly object map_lock = new object ();
		// Filled by the first scan, made then: a launch that looks up no class
		// does not pay for the string comparers.
		static Dictionary<string, Type> types_by_class_name;
		// Start-up goes through here. A few assemblies, compared by identity:
		// a dictionary would make its key's default comparer through
		// reflection, and a value-typed instantiation would be compiled at
		// launch.
		static readonly List<Assembly> known_assemblies = new List<Assembly> ();
		static readonly List<Assembly> pending = new List<Assembly> ();
		// Only exact hits are cached: a type whose class is registered later
		// must not stay pinned to a fallback. Made on first use.
		static Dictionary<Type, IntPtr> classes_by_type;

		// Read on the first scan, not at start-up: the assembly name costs reflection.
		static string binding_name;

		static TypeMap ()
		{
			AddAssembly (typeof (NSObject).Assembly);
		}

		internal static void AddAssembly (Assembly assembly)
		{
			lock (map_lock) {
				foreach (Assembly known in known_assemblies) {
					if ((object) known == (object) assembly)
						return;
				}
				known_assemblies.Add (assembly);
				pending.Add (assembly);
			}
		}

		// The Objective-C class name of a managed type.
		internal static string GetClassName (Type type)
		{
			var attribute = (RegisterAttribute) Attribute.GetCustomAttribute (type, typeof (RegisterAttribute), false);
			if (attribute != null && !string.IsNullOrEmpty (attribute.Name))
				return attribute.Name;
			return type.FullName.Replace ('.', '_').Replace ('+', '_');
		}

		// Whether a type wraps a system class ([Register (name, true)]): such a
		// class exists natively and is never registered by managed code.
		internal static bool IsWrapperType (Type type)
		{
			var attribute = (RegisterAttribute) Attribute.GetCustomAttribute (type, typeof (RegisterAttribute), false);
			return attribute != null && attribute.IsWrapper;
		}

		// The managed type of the nearest class in the native class chain that a
		// managed type is registered for, or null.
		internal static Type FindType (IntPtr cls)
		{
			RegistrationMap map = RegistrationMap.Current;
			lock (map_lock) {
				ScanPending (map);
				for (; cls != IntPtr.Zero; cls = Class.GetSuperclass (cls)) {
					Type type = map == null ? null : FindMappedType (map, cls);
					if (type != null)
						return type;
					string name = Class.GetName (cls);
					if (name != null && types_by_class_name != null && types_by_class_name.TryGetValue (name, out type))
						return type;
				}
			}
			return null;
		}

		static Type FindMappedType (RegistrationMap map, IntPtr cls)
		{
			int row = map.FindClassRow (cls);
			return row < 0 ? null : map.GetClassRowType (row);
		}

		// The class registered for exactly `type`, or IntPtr.Zero. For the
		// binding's types it comes from the class map, where IntPtr.Zero means
		// the class is not available in this process (generated code that is
		// not part of it, a class the running system lacks); other types are
		// looked up by class name.
		internal static IntPtr GetClassHandle (Type type)
		{
			if (type == null)
				throw new ArgumentNullException (nameof (type));
			RegistrationMap map = RegistrationMap.Current;
			if (map != null) {
				int row = FindClassRow (map, type);
				if (row >= 0)
					return map.GetClassHandle (row);
			}
			return Class.GetHandle (GetClassName (type));
		}

		// The class-map row of a type: its own row, or for a skipped type the
		// row of the type whose class serves it; -1 when the map has neither.
		static int FindClassRow (RegistrationMap map, Type type)
		{
			uint id = map.GetTokenId (type);
			if (id == RegistrationMap.NoToken)
				return -1;
			Type definition = type.IsGenericType ? type.GetGenericTypeDefinition () : type;
			int row = map.FindClassRow (id, definition.IsNested);
			return row >= 0 ? row : map.FindSkippedClassRow (id);
		}

		// The wrapper type that stands for a native object known only by the
		// protocol interface `protocol`, or null: from the map for the binding's
		// protocols, else from the interface's [Protocol] attribute.
		internal static Type FindProtocolWrapperType (Type protocol)
		{
			if (protocol == null)
				throw new ArgumentNullException (nameof (protocol));
			RegistrationMap map = RegistrationMap.Current;
			if (map != null) {
				uint id = map.GetTokenId (protocol);
				if (id != RegistrationMap.NoToken) {
					uint wrapper = map.FindProtocolWrapper (id);
					if (wrapper != RegistrationMap.NoToken)
						return map.ResolveType (wrapper);
				}
			}
			var attribute = (ProtocolAttribute) Attribute.GetCustomAttribute (protocol, typeof (ProtocolAttribute), false);
			return attribute == null ? null : attribute.WrapperType;
		}

		// The class a new native object for a peer of `type` is allocated from:
		// the class of the nearest type in its chain whose class exists at run
		// time, else NSObject.
		internal static IntPtr FindClass (Type type)
		{
			lock (map_lock) {
				IntPtr cached;
				if (classes_by_type != null && classes_by_type.TryGetValue (type, out cached))
					return cached;
			}
			for (Type t = type; t != null && typeof (NSObject).IsAssignableFrom (t); t = t.BaseType) {
				IntPtr cls = GetClassHandle (t);
				if (cls == IntPtr.Zero)
					cls = Registrar.RegisterClass (t);
				if (cls == IntPtr.Zero)
					continue;
				if (t == type) {
					lock (map_lock) {
						if (classes_by_type == null)
							classes_by_type = new Dictionary<Type, IntPtr> ();
						classes_by_type [type] = cls;
					}
				}
				return cls;
			}
			return Class.GetHandle ("NSObject");
		}

		// With a usable map the binding's own types need no scan.
		static void ScanPending (RegistrationMap map)
		{
			while (pending.Count > 0) {
				Assembly assembly = pending [pending.Count - 1];
				pending.RemoveAt (pending.Count - 1);
				if (map != null && assembly == typeof (NSObject).Assembly)
					continue;
				if (binding_name == null)
					binding_name = typeof (NSObject).Assembly.GetName ().Name;
				if (References (assembly, binding_name))
					Scan (assembly);
			}
		}

		// Whether an assembly is the binding or references it: only those can
		// hold types with Objective-C classes.
		internal static bool ReferencesBinding (Assembly assembly)
		{
			return References (assembly, BindingName);
		}

		// The binding's assembly name, read once.
		internal static string BindingName {
			get {
				if (binding_name == null)
					binding_name = typeof (NSObject).Assembly.GetName ().Name;
				return binding_name;
			}
		}

		static bool References (Assembly assembly, string name)
		{
			if (assembly == typeof (NSObject).Assembly)
				return true;
			foreach (var reference in assembly.GetReferencedAssemblies ()) {
				if (reference.Name == name)
					return true;
			}
			return false;
		}

		static void Scan (Assembly assembly)
		{
			Type [] types;
			try {
				types = assembly.GetTypes ();
			} catch (ReflectionTypeLoadException e) {
				types = e.Types; // the types that did load
			}
			foreach (var type in types) {
				if (type == null || !type.IsClass || type.ContainsGenericParameters || !typeof (NSObject).IsAssignableFrom (type))
					continue;
				string name = GetClassName (type);
				if (types_by_class_name == null)
					types_by_class_name = new Dictionary<string, Type> (StringComparer.Ordinal);
				if (!types_by_class_name.ContainsKey (name))
					types_by_class_name [name] = type;
			}
		}
	}
}

// Which managed type stands for which Objective-C class, learnt from the
// [Register] names of the NSObject subclasses in the binding and in the
// assemblies the host announces. Assemblies are scanned on the first lookup
// after they arrive, so start-up does not pay for assemblies nobody asks about.
using System;
using System.Collections.Generic;
using System.Reflection;
using Foundation;

namespace ObjCRuntime {

	static class TypeMap {
		static readonly object map_lock = new object ();
		static readonly Dictionary<string, Type> types_by_class_name = new Dictionary<string, Type> (StringComparer.Ordinal);
		static readonly Dictionary<Assembly, bool> known_assemblies = new Dictionary<Assembly, bool> ();
		static readonly List<Assembly> pending = new List<Assembly> ();
		// Only exact hits are cached: a type whose class is registered later
		// must not stay pinned to a fallback.
		static readonly Dictionary<Type, IntPtr> classes_by_type = new Dictionary<Type, IntPtr> ();

		static readonly string binding_name = typeof (NSObject).Assembly.GetName ().Name;

		static TypeMap ()
		{
			AddAssembly (typeof (NSObject).Assembly);
		}

		internal static void AddAssembly (Assembly assembly)
		{
			lock (map_lock) {
				if (known_assemblies.ContainsKey (assembly))
					return;
				known_assemblies [assembly] = true;
				pending.Add (assembly);
			}
		}

		// The Objective-C class name of a managed type.
		internal static string GetClassName (Type type)
		{
			var attribute = (RegisterAttribute) Attribute.GetCustomAttribute (type, typeof (RegisterAttribute), false);
			if (attribute != null && !string.IsNullOrEmpty (attribute.Name))
				return attribute.Name;
			return type.FullName.Replace ('.', '_');
		}

		// The managed type of the nearest class in the native class chain that a
		// managed type is registered for, or null.
		internal static Type FindType (IntPtr cls)
		{
			lock (map_lock) {
				ScanPending ();
				for (; cls != IntPtr.Zero; cls = Class.GetSuperclass (cls)) {
					Type type;
					string name = Class.GetName (cls);
					if (name != null && types_by_class_name.TryGetValue (name, out type))
						return type;
				}
			}
			return null;
		}

		// The class a new native object for a peer of `type` is allocated from:
		// the class of the nearest type in its chain whose class exists at run
		// time, else NSObject.
		internal static IntPtr FindClass (Type type)
		{
			lock (map_lock) {
				IntPtr cached;
				if (classes_by_type.TryGetValue (type, out cached))
					return cached;
			}
			for (Type t = type; t != null && typeof (NSObject).IsAssignableFrom (t); t = t.BaseType) {
				IntPtr cls = Class.GetHandle (GetClassName (t));
				if (cls == IntPtr.Zero)
					cls = Registrar.RegisterClass (t);
				if (cls == IntPtr.Zero)
					continue;
				if (t == type) {
					lock (map_lock)
						classes_by_type [type] = cls;
				}
				return cls;
			}
			return Class.GetHandle ("NSObject");
		}

		static void ScanPending ()
		{
			while (pending.Count > 0) {
				Assembly assembly = pending [pending.Count - 1];
				pending.RemoveAt (pending.Count - 1);
				if (References (assembly, binding_name))
					Scan (assembly);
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
				if (!types_by_class_name.ContainsKey (name))
					types_by_class_name [name] = type;
			}
		}
	}
}

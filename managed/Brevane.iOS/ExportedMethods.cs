// The members of an app type that native code can call: [Export] methods,
// property accessors and constructors, each with its selector, its encoding
// and the host entry point that runs it. A type's own declarations only; the
// native class inherits the rest from the classes of its base types.
using System;
using System.Collections.Generic;
using System.Reflection;
using Foundation;

namespace ObjCRuntime {

	sealed class ExportedMethod {
		internal readonly string Selector;
		internal readonly MethodBase Method;
		internal readonly bool IsStatic;
		internal readonly TrampolineKind Kind;
		internal readonly string Encoding;

		internal ExportedMethod (string selector, MethodBase method)
		{
			Selector = selector;
			Method = method;
			IsStatic = method.IsStatic;
			// The encoding first: it refuses what the host cannot pass, before
			// the entry point is chosen by the layout of the result.
			Encoding = MethodEncoding.Encode (method);
			Kind = MethodEncoding.GetKind (method, method.IsStatic);
		}

		internal bool IsConstructor => Method is ConstructorInfo;

		// The MethodDescription flags: the retained-result bit when the result
		// is marked [return: Release]. Arguments are never copied.
		internal int DescriptionFlags {
			get {
				var info = Method as MethodInfo;
				if (info != null && info.ReturnParameter.IsDefined (typeof (ReleaseAttribute), false))
					return MethodDescriptionFlags.RetainReturnValue;
				return 0;
			}
		}
	}

	static class MethodDescriptionFlags {
		internal const int RetainReturnValue = 0x400;
	}

	// The exports one type declares, by selector, in three name spaces.
	sealed class TypeExports {
		internal readonly Dictionary<string, ExportedMethod> Instance = new Dictionary<string, ExportedMethod> (StringComparer.Ordinal);
		internal readonly Dictionary<string, ExportedMethod> Static = new Dictionary<string, ExportedMethod> (StringComparer.Ordinal);
		internal readonly Dictionary<string, ExportedMethod> Constructors = new Dictionary<string, ExportedMethod> (StringComparer.Ordinal);

		internal IEnumerable<ExportedMethod> All {
			get {
				foreach (var m in Constructors.Values)
					yield return m;
				foreach (var m in Instance.Values)
					yield return m;
				foreach (var m in Static.Values)
					yield return m;
			}
		}
	}

	static class ExportedMethods {
		const BindingFlags Declared = BindingFlags.DeclaredOnly | BindingFlags.Public | BindingFlags.NonPublic | BindingFlags.Instance | BindingFlags.Static;

		static readonly object exports_lock = new object ();
		static readonly Dictionary<Type, TypeExports> by_type = new Dictionary<Type, TypeExports> ();

		internal static TypeExports Get (Type type)
		{
			lock (exports_lock) {
				TypeExports exports;
				if (!by_type.TryGetValue (type, out exports)) {
					exports = Collect (type);
					by_type [type] = exports;
				}
				return exports;
			}
		}

		static TypeExports Collect (Type type)
		{
			var exports = new TypeExports ();

			foreach (var ctor in type.GetConstructors (BindingFlags.DeclaredOnly | BindingFlags.Public | BindingFlags.NonPublic | BindingFlags.Instance)) {
				var export = GetExport (ctor);
				if (export != null)
					Add (exports.Constructors, new ExportedMethod (export.Selector, ctor));
			}
			// Native code's plain alloc/init runs the default constructor.
			if (!exports.Constructors.ContainsKey ("init")) {
				ConstructorInfo ctor = type.GetConstructor (BindingFlags.Public | BindingFlags.Instance, null, Type.EmptyTypes, null);
				if (ctor != null && !type.IsAbstract)
					exports.Constructors ["init"] = new ExportedMethod ("init", ctor);
			}

			foreach (var method in type.GetMethods (Declared)) {
				if (method.IsSpecialName)
					continue; // accessors come with their property
				var export = GetExport (method) ?? GetInheritedExport (method);
				if (export == null)
					continue;
				if (method.ContainsGenericParameters)
					throw new NotSupportedException (string.Format ("Cannot export the generic method {0}.{1} to Objective-C.", type.FullName, method.Name));
				Add (method.IsStatic ? exports.Static : exports.Instance, new ExportedMethod (export.Selector, method));
			}

			foreach (var property in type.GetProperties (Declared)) {
				var export = GetExport (property);
				AddAccessor (exports, property.GetGetMethod (true), export?.Selector);
				AddAccessor (exports, property.GetSetMethod (true), export == null ? null : SetterSelector (export.Selector));
			}
			return exports;
		}

		// An [Export] on the accessor itself wins over the property's.
		static void AddAccessor (TypeExports exports, MethodInfo accessor, string selector)
		{
			if (accessor == null || accessor.DeclaringType != accessor.ReflectedType)
				return;
			var own = GetExport (accessor);
			if (own != null)
				selector = own.Selector;
			if (selector == null)
				return;
			Add (accessor.IsStatic ? exports.Static : exports.Instance, new ExportedMethod (selector, accessor));
		}

		// "count" -> "setCount:".
		internal static string SetterSelector (string getter)
		{
			if (string.IsNullOrEmpty (getter))
				return getter;
			return "set" + char.ToUpperInvariant (getter [0]) + getter.Substring (1) + ":";
		}

		static void Add (Dictionary<string, ExportedMethod> table, ExportedMethod method)
		{
			if (string.IsNullOrEmpty (method.Selector))
				throw new ArgumentException (string.Format ("The [Export] of {0}.{1} has no selector.", method.Method.DeclaringType.FullName, method.Method.Name));
			ExportedMethod existing;
			if (table.TryGetValue (method.Selector, out existing))
				throw new InvalidOperationException (string.Format ("{0}.{1} and {0}.{2} both export the selector {3}.",
					method.Method.DeclaringType.FullName, existing.Method.Name, method.Method.Name, method.Selector));
			CheckArity (method);
			table [method.Selector] = method;
		}

		// A selector takes one argument per colon.
		static void CheckArity (ExportedMethod method)
		{
			int colons = 0;
			foreach (char c in method.Selector)
				if (c == ':')
					colons++;
			int parameters = method.Method.GetParameters ().Length;
			if (colons != parameters)
				throw new ArgumentException (string.Format ("The selector {0} takes {1} argument(s), but {2}.{3} has {4} parameter(s).",
					method.Selector, colons, method.Method.DeclaringType.FullName, method.Method.Name, parameters));
		}

		// An override of an exported method answers the same selector: the
		// methods of generated protocol models exist only on the managed side,
		// so an app's subclass of a model must register its overrides.
		static ExportAttribute GetInheritedExport (MethodInfo method)
		{
			if (!method.IsVirtual || method.IsStatic)
				return null;
			MethodInfo definition = method.GetBaseDefinition ();
			if (definition == method)
				return null;
			return GetExport (definition);
		}

		static ExportAttribute GetExport (MemberInfo member)
		{
			return (ExportAttribute) Attribute.GetCustomAttribute (member, typeof (ExportAttribute), false);
		}
	}
}

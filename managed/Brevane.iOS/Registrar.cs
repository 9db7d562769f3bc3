// Objective-C classes for the managed subclasses of NSObject that apps
// declare, registered the first time a class is needed. Their instances carry
// the host's GC-handle word (kept by the host's get and set trampolines), and
// their retain and release run through the host's trampolines, which turn the
// peer's handle strong while native code holds the object and weak when only
// the peer does. The members the type exports become methods of the class
// (class methods for static members), each implemented by the host entry
// point that fits its result.
using System;
using System.Collections.Generic;
using System.Reflection;
using System.Runtime.InteropServices;
using Foundation;

namespace ObjCRuntime {

	// Two managed types under one Objective-C class name.
	sealed class DuplicateClassNameException : InvalidOperationException {
		internal DuplicateClassNameException (string message) : base (message) { }
	}

	static unsafe class Registrar {
		static readonly object registrar_lock = new object ();
		// Classes whose init or initWithCoder: runs a managed constructor, with
		// those selectors.
		static readonly Dictionary<IntPtr, List<IntPtr>> managed_initializers = new Dictionary<IntPtr, List<IntPtr>> ();
		static readonly Dictionary<IntPtr, Type> types_by_class = new Dictionary<IntPtr, Type> ();

		// The class registered for `type`, or IntPtr.Zero for the binding's own
		// types, whose classes the system provides.
		internal static IntPtr RegisterClass (Type type)
		{
			if (type.Assembly == typeof (NSObject).Assembly || type.ContainsGenericParameters || !typeof (NSObject).IsAssignableFrom (type))
				return IntPtr.Zero;

			lock (registrar_lock) {
				string name = TypeMap.GetClassName (type);
				IntPtr cls = Class.GetHandle (name);
				if (cls != IntPtr.Zero) {
					CheckOwner (cls, name, type);
					return cls;
				}

				// The exports first: a member the host cannot call is refused
				// before any native class exists for the type.
				ExportedMethods.Get (type);
				IntPtr superclass = TypeMap.FindClass (type.BaseType);
				cls = objc_allocateClassPair (superclass, name, IntPtr.Zero);
				if (cls == IntPtr.Zero)
					throw new InvalidOperationException (string.Format (
						"Could not register the Objective-C class {0} for the managed type {1}.", name, type.FullName));
				// A class over a user type (a generated peer-carrying root, or a
				// class registered here) inherits its word storage and reference
				// counting: a second pair of trampolines would forward each retain
				// to the inherited one, which forwards back to the object's own.
				if (class_getInstanceMethod (superclass, Selector.GetHandle ("brevaneSetGCHandle:")) == IntPtr.Zero) {
					AddMethod (cls, "retain", TrampolineKind.Retain, "@@:");
					AddMethod (cls, "release", TrampolineKind.Release, "v@:");
					AddMethod (cls, "brevaneGetGCHandle", TrampolineKind.GetGCHandle, "i@:");
					AddMethod (cls, "brevaneSetGCHandle:", TrampolineKind.SetGCHandle, "v@:i");
				}
				AddExports (cls, type);
				AddProtocols (cls, type);
				objc_registerClassPair (cls);
				types_by_class [cls] = type;
				// The new class's methods may answer what its superclasses' did.
				Runtime.InvalidateMethodLookups ();
				return cls;
			}
		}

		// Registers the class of every app type of `assembly` (an assembly that
		// references the binding), so that native code finds them by name
		// before managed code first uses them. Two types of the assembly with
		// one class name are an error, as is a name another assembly's type
		// or one of the binding's types already has. A type whose exports
		// cannot be registered is left for its first use, which says why.
		internal static void RegisterAssemblyTypes (Assembly assembly)
		{
			if (assembly == typeof (NSObject).Assembly)
				return;
			Type [] types;
			try {
				types = assembly.GetTypes ();
			} catch (ReflectionTypeLoadException e) {
				types = e.Types; // the types that did load
			}
			var registrable = new List<Type> ();
			var names = new Dictionary<string, Type> (StringComparer.Ordinal);
			foreach (Type type in types) {
				if (!IsRegistrable (type))
					continue;
				string name = TypeMap.GetClassName (type);
				Type other;
				if (names.TryGetValue (name, out other))
					throw DuplicateName (name, other, type);
				names [name] = type;
				registrable.Add (type);
			}
			foreach (Type type in registrable) {
				try {
					RegisterClass (type);
				} catch (Exception e) when (!(e is DuplicateClassNameException)) {
					// Refused; the same refusal reaches the code that first uses the type.
				}
			}
		}

		static bool IsRegistrable (Type type)
		{
			return type != null && type.IsClass && !type.ContainsGenericParameters
				&& typeof (NSObject).IsAssignableFrom (type) && !TypeMap.IsWrapperType (type);
		}

		// A class that exists already may only stand for `type` itself: one
		// that another type registered, or one the binding's type of that
		// name stands for, would silently lack the methods `type` exports.
		static void CheckOwner (IntPtr cls, string name, Type type)
		{
			Type owner;
			if (!types_by_class.TryGetValue (cls, out owner)) {
				owner = TypeMap.FindType (cls);
				if (owner == null || TypeMap.GetClassName (owner) != name)
					return;
			}
			if (owner != type)
				throw DuplicateName (name, owner, type);
		}

		static Exception DuplicateName (string name, Type first, Type second)
		{
			return new DuplicateClassNameException (string.Format (
				"The Objective-C class name {0} is registered for two managed types: {1} ({2}) and {3} ({4}). Give one of them another name with [Register].",
				name, first.FullName, first.Assembly.GetName ().Name, second.FullName, second.Assembly.GetName ().Name));
		}

		// The class adopts the Objective-C protocols of the [Protocol]
		// interfaces the type implements, so that native conformsToProtocol:
		// answers as the managed type does. A protocol the Objective-C runtime
		// does not know (none of its images declares it) cannot be adopted.
		static void AddProtocols (IntPtr cls, Type type)
		{
			foreach (Type iface in type.GetInterfaces ()) {
				var attribute = (ProtocolAttribute) Attribute.GetCustomAttribute (iface, typeof (ProtocolAttribute), false);
				if (attribute == null)
					continue;
				IntPtr protocol = objc_getProtocol (attribute.Name ?? iface.Name);
				if (protocol != IntPtr.Zero)
					class_addProtocol (cls, protocol);
			}
		}

		// The app type a class was registered for, or null.
		internal static Type GetRegisteredType (IntPtr cls)
		{
			lock (registrar_lock) {
				Type type;
				return types_by_class.TryGetValue (cls, out type) ? type : null;
			}
		}

		static void AddExports (IntPtr cls, Type type)
		{
			IntPtr metaclass = Class.GetClassOf (cls);
			foreach (ExportedMethod method in ExportedMethods.Get (type).All) {
				IntPtr target = method.IsStatic ? metaclass : cls;
				class_addMethod (target, Selector.GetHandle (method.Selector), GetMethodEntry (method.Kind), method.Encoding);
				if (method.IsConstructor && (method.Selector == "init" || method.Selector == "initWithCoder:")) {
					List<IntPtr> selectors;
					if (!managed_initializers.TryGetValue (cls, out selectors))
						managed_initializers [cls] = selectors = new List<IntPtr> ();
					selectors.Add (Selector.GetHandle (method.Selector));
				}
			}
		}

		static IntPtr GetMethodEntry (TrampolineKind kind)
		{
			IntPtr implementation = Runtime.GetTrampoline (kind);
			if (implementation == IntPtr.Zero)
				throw new InvalidOperationException (string.Format ("The host has no {0} trampoline.", kind));
			return implementation;
		}

		// Sends init (initWithCoder: when there is a coder) to a new object of
		// `cls` for a managed constructor that is already running: the
		// implementations of it that run managed constructors are skipped, or a
		// second peer would be made.
		internal static IntPtr SendNativeInit (IntPtr obj, IntPtr cls, NSCoder coder)
		{
			IntPtr initializer = coder == null ? Selector.Init : Selector.InitWithCoder;
			IntPtr start = cls;
			lock (registrar_lock) {
				List<IntPtr> selectors;
				while (start != IntPtr.Zero && managed_initializers.TryGetValue (start, out selectors) && selectors.Contains (initializer))
					start = Class.GetSuperclass (start);
			}
			IntPtr* record = stackalloc IntPtr [2]; // objc_super: receiver, class to look up from
			record [0] = obj;
			record [1] = start;
			if (coder == null) {
				if (start == cls)
					return Messaging.IntPtr_objc_msgSend (obj, initializer);
				return Messaging.IntPtr_objc_msgSendSuper ((IntPtr) record, initializer);
			}
			if (start == cls)
				return Messaging.IntPtr_objc_msgSend_IntPtr (obj, initializer, coder.Handle);
			return Messaging.IntPtr_objc_msgSendSuper_IntPtr ((IntPtr) record, initializer, coder.Handle);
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
		static extern IntPtr class_getInstanceMethod (IntPtr cls, IntPtr selector);

		[DllImport ("__Internal")]
		static extern IntPtr objc_getProtocol (string name);

		[DllImport ("__Internal")]
		static extern byte class_addProtocol (IntPtr cls, IntPtr protocol);

		[DllImport ("__Internal")]
		static extern byte class_addMethod (IntPtr cls, IntPtr selector, IntPtr implementation, string types);
	}
}

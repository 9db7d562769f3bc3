// What the host's method entry points ask when a native message reaches a
// method that managed code exported: the managed method for a class and
// selector (filled into the host's MethodDescription), the managed receiver,
// and the facts about parameters it needs while converting arguments.
using System;
using System.Collections.Generic;
using System.Reflection;
using System.Reflection.Emit;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;
using System.Threading;
using Foundation;

namespace ObjCRuntime {

	public static unsafe partial class Runtime {
		// The host's MethodDescription: the reflection object @0, flags @8,
		// the bind-as count @12 and entries @16 (the host zeroes them and says
		// how many there is room for): entry 0 for the result, entry i + 1
		// for parameter i, each the reflection type of a [BindAs], or zero.
		[StructLayout (LayoutKind.Sequential)]
		struct MethodDescription {
			internal IntPtr Method;
			internal int Flags;
			internal int BindAsCount;
		}

		enum MethodLookup {
			Instance,
			Static,
			Constructor,
		}

		sealed class ResolvedMethod {
			internal MethodBase Method; // the override that runs for instances of the class
			internal Type DeclaringType;
			internal bool IsStatic; // read once: reflection asks the runtime each time
			internal int Flags;
			internal Type [] BindAs; // by bind-as entry; null when the method has none
		}

		// What native messages asked, by class, selector and kind: every
		// message to an exported method asks, so lookups take no lock and no
		// comparer calls. A table is never changed once published; a new
		// answer publishes a copy with it (answers are few: one per class and
		// selector sent). When the registrar gives a class methods, the table
		// starts empty again, so no answer outlives the methods it was found
		// among.
		// The key's fields sit in the entry itself, and lookups take them as
		// arguments: a key struct was copied several times per lookup.
		sealed class MethodEntry {
			internal readonly IntPtr Class;
			internal readonly IntPtr Selector;
			internal readonly MethodLookup Lookup;
			internal readonly ResolvedMethod Value;
			internal MethodEntry (IntPtr cls, IntPtr selector, MethodLookup lookup, ResolvedMethod value)
			{
				Class = cls;
				Selector = selector;
				Lookup = lookup;
				Value = value;
			}
		}

		// Open addressing, at most half full, so every probe ends at a null slot.
		sealed class MethodTable {
			internal readonly MethodEntry [] Slots;
			internal readonly int Count;

			internal MethodTable (MethodEntry [] slots, int count)
			{
				Slots = slots;
				Count = count;
			}

			// The lookup's steps are inlined: the JIT inlines only tiny methods
			// unless asked, and every call costs about as much as the step.
			// The pointers are read as words in place: IntPtr's conversions
			// are calls here.
			[MethodImpl (MethodImplOptions.AggressiveInlining)]
			internal static int Hash (IntPtr cls, IntPtr selector, MethodLookup lookup)
			{
				ulong h = *(ulong*) &cls * 0x9E3779B97F4A7C15UL ^ *(ulong*) &selector * 0xC2B2AE3D27D4EB4FUL ^ (ulong) lookup;
				return (int) (h ^ (h >> 29)) & int.MaxValue;
			}

			[MethodImpl (MethodImplOptions.AggressiveInlining)]
			internal ResolvedMethod Find (IntPtr cls, IntPtr selector, MethodLookup lookup)
			{
				MethodEntry [] slots = Slots;
				int mask = slots.Length - 1;
				for (int i = Hash (cls, selector, lookup) & mask; ; i = (i + 1) & mask) {
					MethodEntry entry = slots [i];
					if (entry == null)
						return null;
					if (entry.Class == cls && entry.Selector == selector && entry.Lookup == lookup)
						return entry.Value;
				}
			}

			internal MethodTable With (MethodEntry added)
			{
				int capacity = Slots.Length;
				while ((Count + 1) * 2 > capacity)
					capacity *= 2;
				var slots = new MethodEntry [capacity];
				foreach (MethodEntry entry in Slots)
					if (entry != null)
						Put (slots, entry);
				Put (slots, added);
				return new MethodTable (slots, Count + 1);
			}

			static void Put (MethodEntry [] slots, MethodEntry entry)
			{
				int mask = slots.Length - 1;
				int i = Hash (entry.Class, entry.Selector, entry.Lookup) & mask;
				while (slots [i] != null)
					i = (i + 1) & mask;
				slots [i] = entry;
			}

			internal static MethodTable Empty () => new MethodTable (new MethodEntry [16], 0);
		}

		static readonly object methods_lock = new object ();
		// Strong: the reflection objects handed to the host stay alive.
		static MethodTable methods = MethodTable.Empty ();

		// Counts the invalidations (under methods_lock): an answer found while
		// one happened may predate the new methods and is not kept.
		static int methods_generation;

		// Called by the registrar whenever it adds methods to a class.
		internal static void InvalidateMethodLookups ()
		{
			lock (methods_lock) {
				methods_generation++;
				Volatile.Write (ref methods, MethodTable.Empty ());
			}
		}

		// For tests: how many answers the lookup keeps.
		internal static int MethodLookupCount => Volatile.Read (ref methods).Count;

		static void GetMethodForSelectorCore (IntPtr cls, IntPtr selector, bool is_static, IntPtr description)
		{
			// The host asks this for constructors and class methods; instance
			// methods come with their receiver through the other lookup.
			ResolvedMethod method = ResolveMethod (cls, selector, is_static ? MethodLookup.Static : MethodLookup.Constructor);
			FillDescription (description, method);
		}

		// Not inlined into the slot's wrapper: the JIT keeps every local of a
		// method with a handler in memory, which costs more than the call.
		static void GetMethodAndObjectForSelectorCore (IntPtr cls, IntPtr selector, bool is_static, IntPtr native_object, IntPtr* managed_object, IntPtr description)
		{
			ResolvedMethod method = ResolveMethod (cls, selector, is_static ? MethodLookup.Static : MethodLookup.Instance);
			object receiver = null;
			if (!method.IsStatic)
				receiver = GetReceiver (native_object, method.DeclaringType);
			FillDescription (description, method);
			if (managed_object != null)
				*managed_object = ToPointer (receiver);
		}

		[MethodImpl (MethodImplOptions.AggressiveInlining)]
		static void FillDescription (IntPtr description, ResolvedMethod method)
		{
			if (description == IntPtr.Zero)
				ThrowNullDescription ();
			var desc = (MethodDescription*) description;
			desc->Method = ObjectWrapper.Convert (method.Method);
			desc->Flags = method.Flags;
			if (method.BindAs != null)
				FillBindAs (description, method);
		}

		static void ThrowNullDescription ()
		{
			throw new ArgumentNullException ("description");
		}

		static void FillBindAs (IntPtr description, ResolvedMethod method)
		{
			var desc = (MethodDescription*) description;
			var entries = (IntPtr*) ((byte*) description + 16);
			int count = Math.Min (desc->BindAsCount, method.BindAs.Length);
			for (int i = 0; i < count; i++) {
				if (method.BindAs [i] != null)
					entries [i] = ObjectWrapper.Convert (method.BindAs [i]);
			}
		}

		// The [BindAs] types of the result and the parameters; the array keeps
		// the reflection objects the host is handed alive.
		static Type [] GetBindAs (MethodBase method)
		{
			ParameterInfo [] parameters = method.GetParameters ();
			var types = new Type [parameters.Length + 1];
			bool any = false;
			var info = method as MethodInfo;
			if (info != null) {
				var attribute = (BindAsAttribute) Attribute.GetCustomAttribute (info.ReturnParameter, typeof (BindAsAttribute), false);
				if (attribute != null) {
					types [0] = attribute.Type;
					any = true;
				}
			}
			for (int i = 0; i < parameters.Length; i++) {
				var attribute = (BindAsAttribute) Attribute.GetCustomAttribute (parameters [i], typeof (BindAsAttribute), false);
				if (attribute != null) {
					types [i + 1] = attribute.Type;
					any = true;
				}
			}
			return any ? types : null;
		}

		// The peer of the receiver, made through its type's handle constructor
		// when the object has none yet (an object native code allocated and
		// never initialised through a managed constructor).
		[MethodImpl (MethodImplOptions.AggressiveInlining)]
		static NSObject GetReceiver (IntPtr native_object, Type declaring_type)
		{
			NSObject peer = native_object == IntPtr.Zero ? null : PeerFromGCHandleWord (native_object);
			// The exact type first: reflection's test costs more than the rest of the lookup.
			if (peer == null || peer.GetType () != declaring_type)
				peer = GetReceiverSlow (native_object, declaring_type);
			return peer;
		}

		static NSObject GetReceiverSlow (IntPtr native_object, Type declaring_type)
		{
			if (native_object == IntPtr.Zero)
				throw new ArgumentNullException (nameof (native_object));
			NSObject peer = TryGetPeer (native_object) ?? ConstructPeer (FindPeerType (native_object, declaring_type), native_object, false);
			if (peer.GetType () != declaring_type && !declaring_type.IsInstanceOfType (peer))
				throw new InvalidCastException (string.Format (
					"The managed peer of the native object 0x{0:x} is a {1}, which does not declare {2}.",
					native_object.ToInt64 (), peer.GetType ().FullName, declaring_type.FullName));
			return peer;
		}

		[MethodImpl (MethodImplOptions.AggressiveInlining)]
		static ResolvedMethod ResolveMethod (IntPtr cls, IntPtr selector, MethodLookup lookup)
		{
			return Volatile.Read (ref methods).Find (cls, selector, lookup) ?? AddMethod (cls, selector, lookup);
		}

		// Whether the table keeps `method` as the answer for the class and
		// selector (lookup: 0 instance, 1 static, 2 constructor). The host
		// asks after a lookup: it may keep what the table keeps, against the
		// platform's count of method changes, since the table changes only
		// when the registrar gives a class methods through the platform.
		static bool IsMethodLookupKept (IntPtr cls, IntPtr selector, int lookup, MethodBase method)
		{
			ResolvedMethod kept = Volatile.Read (ref methods).Find (cls, selector, (MethodLookup) lookup);
			return kept != null && (object) kept.Method == (object) method;
		}

		static ResolvedMethod AddMethod (IntPtr cls, IntPtr selector, MethodLookup lookup)
		{
			int generation = Volatile.Read (ref methods_generation);
			// Found outside the lock: it runs reflection and may register classes.
			ResolvedMethod resolved = FindMethod (cls, selector, lookup);
			lock (methods_lock) {
				if (methods_generation != generation)
					return resolved; // good for this call, which began before the new methods
				MethodTable current = methods;
				ResolvedMethod other = current.Find (cls, selector, lookup);
				if (other != null)
					return other;
				Volatile.Write (ref methods, current.With (new MethodEntry (cls, selector, lookup, resolved)));
			}
			return resolved;
		}

		static ResolvedMethod FindMethod (IntPtr cls, IntPtr selector, MethodLookup lookup)
		{
			if (cls == IntPtr.Zero)
				throw new ArgumentNullException (nameof (cls));
			if (selector == IntPtr.Zero)
				throw new ArgumentNullException (nameof (selector));
			string name = Selector.GetName (selector);
			// A metaclass has its class's name, so class methods find the type too.
			Type type = Registrar.GetRegisteredType (cls) ?? TypeMap.FindType (cls);
			if (type == null)
				throw new EntryPointNotFoundException (string.Format (
					"The Objective-C class {0} has no managed type, so no managed method implements {1}.", Class.GetName (cls), name));

			for (Type t = type; t != null && typeof (NSObject).IsAssignableFrom (t); t = t.BaseType) {
				TypeExports exports = ExportedMethods.Get (t);
				Dictionary<string, ExportedMethod> table =
					lookup == MethodLookup.Static ? exports.Static :
					lookup == MethodLookup.Constructor ? exports.Constructors : exports.Instance;
				ExportedMethod export;
				if (!table.TryGetValue (name, out export))
					continue;
				MethodBase method = lookup == MethodLookup.Instance ? FindOverride (type, export.Method) : export.Method;
				return new ResolvedMethod {
					Method = method,
					DeclaringType = method.DeclaringType,
					IsStatic = method.IsStatic,
					Flags = export.DescriptionFlags,
					BindAs = GetBindAs (export.Method),
				};
			}
			throw new EntryPointNotFoundException (string.Format (
				"The managed type {0} (class {1}) exports no {2} for the selector {3}.", type.FullName, Class.GetName (cls),
				lookup == MethodLookup.Static ? "static method" : lookup == MethodLookup.Constructor ? "constructor" : "instance method", name));
		}

		// Mono invokes exactly the method it is given, so a virtual method runs
		// as the most derived override of the receiver's type.
		static MethodBase FindOverride (Type type, MethodBase method)
		{
			var info = method as MethodInfo;
			if (info == null || !info.IsVirtual || info.IsFinal || type == info.DeclaringType)
				return method;
			MethodInfo definition = info.GetBaseDefinition ();
			const BindingFlags flags = BindingFlags.DeclaredOnly | BindingFlags.Instance | BindingFlags.Public | BindingFlags.NonPublic;
			for (Type t = type; t != null && t != info.DeclaringType; t = t.BaseType) {
				foreach (var candidate in t.GetMethods (flags)) {
					if (candidate.IsVirtual && candidate.Name == info.Name && candidate.GetBaseDefinition () == definition)
						return candidate;
				}
			}
			return method;
		}

		// The host's compiled entry into an exported method (InvokeShim), for
		// the methods of classes registered at run time; the registrar builds
		// those of the generated classes ahead of time. Kept for the process:
		// the host calls them through their thunks. Named after the method, so
		// a check can tell which methods needed one.
		static readonly List<DynamicMethod> invoke_shims = new List<DynamicMethod> ();

		static readonly FieldInfo dynamic_method_handle =
			typeof (DynamicMethod).GetField ("mhandle", BindingFlags.NonPublic | BindingFlags.Instance);

		// The shim's runtime method, or zero for a shape it does not cover
		// (the host then runs the method through the runtime's invoke).
		static IntPtr CreateInvokeShim (MethodBase method)
		{
			if (dynamic_method_handle == null || !InvokeShim.Covers (method))
				return IntPtr.Zero;
			var shim = new DynamicMethod ("invoke_shim_" + method.DeclaringType.FullName + "::" + method.Name, typeof (object),
				InvokeShim.Parameters, typeof (Runtime).Module, true);
			InvokeShim.Emit (shim.GetILGenerator (), method, null, il => InvokeShim.EmitDirectCall (il, method));
			// Compiles the method and gives it its runtime handle.
			shim.CreateDelegate (typeof (Func<object, IntPtr, IntPtr, object>));
			lock (invoke_shims)
				invoke_shims.Add (shim);
			return ((RuntimeMethodHandle) dynamic_method_handle.GetValue (shim)).Value;
		}

		static ParameterInfo GetParameter (IntPtr method, int index)
		{
			var info = ObjectWrapper.Convert (method) as MethodBase;
			if (info == null)
				throw new ArgumentException ("Expected a reflection method.", nameof (method));
			ParameterInfo [] parameters = info.GetParameters ();
			if (index < 0 || index >= parameters.Length)
				throw new ArgumentOutOfRangeException (nameof (index), index, string.Format (
					"{0}.{1} has {2} parameter(s).", info.DeclaringType.FullName, info.Name, parameters.Length));
			return parameters [index];
		}

		static bool IsParameterTransientCore (IntPtr method, int index)
		{
			return GetParameter (method, index).IsDefined (typeof (TransientAttribute), false);
		}

		static bool IsParameterOutCore (IntPtr method, int index)
		{
			return GetParameter (method, index).IsOut;
		}

		static void DisposeCore (IntPtr managed_object)
		{
			var disposable = ObjectWrapper.Convert (managed_object) as IDisposable;
			if (disposable != null)
				disposable.Dispose ();
		}

		static IntPtr GetClassCore (IntPtr cls)
		{
			return cls == IntPtr.Zero ? IntPtr.Zero : ToPointer (new Class (cls));
		}

		static IntPtr GetSelectorCore (IntPtr selector)
		{
			return selector == IntPtr.Zero ? IntPtr.Zero : ToPointer (new Selector (selector));
		}
	}
}

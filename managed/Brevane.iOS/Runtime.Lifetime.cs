// Pairing peers with native objects through the host. A peer owns one native
// reference while the host's HasManagedRef flag is set on it. Objects of app
// types (managed subclasses with classes of their own) carry their peer's GC
// handle in the host's GC-handle word, which the host switches strong while
// native code retains the object and weak when only the peer does; that word
// is the source of truth for them. The managed table below only remembers
// peers weakly, so it never keeps one alive.
using System;
using System.Reflection;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;
using System.Threading;
using Foundation;

namespace ObjCRuntime {

	public static unsafe partial class Runtime {
		// The peer named by the object's GC-handle word, for objects of app types.
		// A disposed peer is never handed out: its handle stays on the object
		// until dealloc, but the next lookup makes a new peer, which takes the
		// word over (see InitializeHandle). The target is read with one call
		// into the host rather than a GCHandle round trip, which costs more
		// than the rest of a method lookup; the raw pointer is safe because the
		// collector scans this thread's stack and registers conservatively.
		[MethodImpl (MethodImplOptions.AggressiveInlining)]
		internal static NSObject PeerFromGCHandleWord (IntPtr handle)
		{
			// One internal call into the host (no transition out of managed
			// code and back): the handle and its target together.
			var peer = brevane_get_gchandle_target (handle) as NSObject;
			if (peer == null || peer.Handle == IntPtr.Zero || (peer.Flags & NativeObjectFlags.Disposed) != 0)
				return null;
			return peer;
		}

		static Type FindPeerType (IntPtr handle, Type expected)
		{
			Type type = TypeMap.FindType (Class.GetClassOf (handle));
			if (type == null || (expected != null && !expected.IsAssignableFrom (type)))
				type = expected ?? typeof (NSObject);
			return type;
		}

		// The existing peer if it is a `type`, else a new peer of that type.
		static NSObject GetOrConstructPeer (IntPtr handle, Type type, bool owns, out bool created)
		{
			created = false;
			NSObject peer = TryGetPeer (handle);
			if (peer != null && type.IsInstanceOfType (peer)) {
				if (owns)
					Messaging.void_objc_msgSend (handle, Selector.Release); // the peer has its reference already
				return peer;
			}
			created = true;
			return ConstructPeer (type, handle, owns);
		}

		[MethodImpl (MethodImplOptions.AggressiveInlining)]
		static IntPtr ToPointer (object obj)
		{
			return obj == null ? IntPtr.Zero : ObjectWrapper.Convert (obj);
		}

		// Slot implementations; each slot catches what these throw.

		static void RegisterNSObjectCore (IntPtr managed_object, IntPtr native_object)
		{
			var peer = (NSObject) ObjectWrapper.Convert (managed_object);
			if (peer.Handle != native_object)
				throw new ArgumentException (string.Format (
					"The peer of type {0} has the native object 0x{1:x}, not 0x{2:x}.",
					peer.GetType ().FullName, peer.Handle.ToInt64 (), native_object.ToInt64 ()));
			RegisterPeer (peer);
		}

		static bool HasNSObjectCore (IntPtr native_object)
		{
			return native_object != IntPtr.Zero && TryGetPeer (native_object) != null;
		}

		static IntPtr GetHandleForINativeObjectCore (IntPtr managed_object)
		{
			object obj = ObjectWrapper.Convert (managed_object);
			if (obj == null)
				return IntPtr.Zero;
#if NO_INATIVEOBJECT
			var native = obj as NSObject;
#else
			var native = obj as INativeObject;
#endif
			if (native == null)
				throw new InvalidCastException (string.Format ("A {0} is not an ObjCRuntime.INativeObject.", obj.GetType ().FullName));
			return native.Handle;
		}

		static void UnregisterNSObjectCore (IntPtr native_object, IntPtr managed_object)
		{
			if (native_object == IntPtr.Zero)
				return;
			bool taken = false;
			try {
				if (!EnterUnlessEnding (peers_lock, ref taken))
					return;
				GCHandle entry;
				if (!peers.TryGetValue (native_object, out entry))
					return;
				NSObject target = Target (entry);
				object peer = ObjectWrapper.Convert (managed_object);
				// A dealloc notification may come after the peer was collected.
				if (target == null || peer == null || target == peer)
					RemovePeerEntry (native_object, entry);
			} finally {
				if (taken)
					Monitor.Exit (peers_lock);
			}
		}

		static IntPtr TryGetOrConstructNSObjectCore (IntPtr native_object)
		{
			if (native_object == IntPtr.Zero)
				return IntPtr.Zero;
			NSObject peer = TryGetPeer (native_object);
			if (peer == null)
				peer = ConstructPeer (FindPeerType (native_object, null), native_object, false);
			return ToPointer (peer);
		}

		static IntPtr GetNSObjectWithTypeCore (IntPtr native_object, IntPtr type_object, int* created)
		{
			bool made = false;
			var type = (Type) ObjectWrapper.Convert (type_object);
			NSObject peer = null;
			if (native_object != IntPtr.Zero) {
				// An existing peer of the type answers without the class's type lookup.
				peer = TryGetPeer (native_object);
				if (peer == null || !type.IsInstanceOfType (peer))
					peer = GetOrConstructPeer (native_object, FindPeerType (native_object, type), false, out made);
			}
			if (created != null)
				*created = peer != null && made ? 1 : 0;
			return ToPointer (peer);
		}

		static IntPtr GetINativeObjectCore (IntPtr handle, bool owns, Type type)
		{
			return ToPointer (GetINativeObject (handle, owns, type));
		}

		// The peer of a native object as a `type`, made when missing.
		internal static NSObject GetNSObject (IntPtr handle, Type type)
		{
			if (handle == IntPtr.Zero)
				return null;
			bool made;
			return GetOrConstructPeer (handle, FindPeerType (handle, type), false, out made);
		}

		// A managed object of `type` for a native object: its peer for an
		// NSObject type, the peer or the protocol's wrapper for a [Protocol]
		// interface, else a new object through the type's (handle, owns)
		// constructor.
		internal static object GetINativeObject (IntPtr handle, bool owns, Type type)
		{
			if (handle == IntPtr.Zero)
				return null;
			if (typeof (NSObject).IsAssignableFrom (type)) {
				bool made;
				return GetOrConstructPeer (handle, FindPeerType (handle, type), owns, out made);
			}
#if !NO_INATIVEOBJECT
			if (type.IsInterface) {
				NSObject peer = TryGetPeer (handle);
				if (peer == null || !type.IsInstanceOfType (peer)) {
					Type wrapper = TypeMap.FindProtocolWrapperType (type);
					if (wrapper != null)
						return GetINativeObject (handle, owns, wrapper);
					peer = GetNSObject (handle);
				}
				if (type.IsInstanceOfType (peer)) {
					if (owns)
						Messaging.void_objc_msgSend (handle, Selector.Release); // the peer has its reference already
					return peer;
				}
			}
#endif
#if NO_INATIVEOBJECT
			bool constructible = false;
#else
			bool constructible = typeof (INativeObject).IsAssignableFrom (type) && !type.IsInterface && !type.IsAbstract;
#endif
			if (!constructible)
				throw new InvalidCastException (string.Format ("Cannot make a {0} for the native object 0x{1:x}.", type.FullName, handle.ToInt64 ()));
			const BindingFlags flags = BindingFlags.Instance | BindingFlags.Public | BindingFlags.NonPublic;
			ConstructorInfo ctor = type.GetConstructor (flags, null, new [] { typeof (IntPtr), typeof (bool) }, null);
			if (ctor == null)
				throw new MissingMethodException (string.Format ("The type {0} has no constructor taking a native handle and an ownership flag.", type.FullName));
			return ctor.Invoke (new object [] { handle, owns });
		}

		static IntPtr GetINativeObjectDynamicCore (IntPtr handle, bool owns, IntPtr type_object)
		{
			return GetINativeObjectCore (handle, owns, (Type) ObjectWrapper.Convert (type_object));
		}

		static IntPtr GetINativeObjectStaticCore (IntPtr handle, bool owns, IntPtr implementation_name, IntPtr interface_name)
		{
			string name = Utf8.FromNative (implementation_name);
			Type type = FindRegisteredType (name);
			if (type == null)
				throw new TypeLoadException (string.Format ("Could not find the type {0} (for {1}).", name, Utf8.FromNative (interface_name)));
			return GetINativeObjectCore (handle, owns, type);
		}

		// `name` may be assembly-qualified ("Foundation.NSCopyingWrapper,
		// Brevane.iOS"), as generated code passes it.
		static Type FindRegisteredType (string name)
		{
			int comma = name.IndexOf (',');
			if (comma >= 0) {
				string assembly_name = name.Substring (comma + 1).Trim ();
				name = name.Substring (0, comma).Trim ();
				if (assembly_name == typeof (NSObject).Assembly.GetName ().Name)
					return typeof (NSObject).Assembly.GetType (name, false);
				foreach (var assembly in GetRegisteredAssemblies ()) {
					if (assembly.GetName ().Name == assembly_name)
						return assembly.GetType (name, false);
				}
				return null;
			}
			Type type = typeof (NSObject).Assembly.GetType (name, false);
			if (type != null)
				return type;
			foreach (var assembly in GetRegisteredAssemblies ()) {
				type = assembly.GetType (name, false);
				if (type != null)
					return type;
			}
			return null;
		}

		// Registered by the host.
		[MethodImpl (MethodImplOptions.InternalCall)]
		static extern object brevane_get_gchandle_target (IntPtr native_object);
	}
}

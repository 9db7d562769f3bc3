// Managed peers of native objects, by native handle.
//
// Every registered peer holds one native reference to its object, so a handle
// in this table always names a live object and cannot be reused for another.
// The table holds peers weakly: peers of the binding's own types carry nothing
// a new peer would not, and peers of app types are kept alive, exactly while
// native code holds their objects, by the GC handle the host keeps on the
// object (see Runtime.Lifetime.cs).
//
// Each entry is a weak GC handle that the table owns: made when the entry is
// stored, freed once when it is removed or replaced, always under peers_lock.
// Not WeakReference objects: Mono ends background threads at exit wherever
// they are, and one ended inside the WeakReference constructor leaves an
// object without a handle whose finalizer then throws, which aborts the
// exit. An entry cut short the same way only leaks a handle.
using System;
using System.Collections.Generic;
using System.Reflection;
using System.Runtime.ExceptionServices;
using System.Runtime.InteropServices;
using System.Threading;
using Foundation;

namespace ObjCRuntime {

	public static partial class Runtime {
		static readonly object peers_lock = new object ();
		// Made on first use, under peers_lock: a launch that makes no peer does
		// not compile the table's value-typed instantiation.
		static Dictionary<IntPtr, GCHandle> peers_table;
		static Dictionary<IntPtr, GCHandle> peers => peers_table ?? (peers_table = new Dictionary<IntPtr, GCHandle> ());

		// The peer of a native object, made when missing; null for a null handle.
		public static NSObject GetNSObject (IntPtr handle)
		{
			if (handle == IntPtr.Zero)
				return null;
			NSObject peer = TryGetPeer (handle);
			if (peer != null)
				return peer;
			return ConstructPeer (FindPeerType (handle, null), handle, false);
		}

		// The peer of a native object as a T, made when missing. A native object
		// of an unknown class gets a peer of type T itself.
		public static T GetNSObject<T> (IntPtr handle) where T : NSObject
		{
			if (handle == IntPtr.Zero)
				return null;
			NSObject peer = TryGetPeer (handle);
			if (peer == null)
				peer = ConstructPeer (FindPeerType (handle, typeof (T)), handle, false);
			var typed = peer as T;
			if (typed == null)
				throw new InvalidCastException (string.Format (
					"The managed peer of the native object 0x{0:x} is a {1}, not a {2}.",
					handle.ToInt64 (), peer.GetType ().FullName, typeof (T).FullName));
			return typed;
		}

		internal static bool IsPaired (IntPtr handle)
		{
			lock (peers_lock)
				return peers.ContainsKey (handle);
		}

		internal static NSObject TryGetPeer (IntPtr handle)
		{
			NSObject peer = PeerFromGCHandleWord (handle);
			if (peer != null)
				return peer;
			lock (peers_lock) {
				GCHandle entry;
				if (!peers.TryGetValue (handle, out entry))
					return null;
				return Target (entry);
			}
		}

		// Under peers_lock, like every use of an entry.
		static NSObject Target (GCHandle entry)
		{
			return (NSObject) entry.Target;
		}

		// Forgets the entry of `handle` and frees its GC handle; under peers_lock.
		static void RemovePeerEntry (IntPtr handle, GCHandle entry)
		{
			peers.Remove (handle);
			entry.Free ();
		}

		// Pairs a peer with its handle unless another live peer already has it;
		// the first one stays the peer.
		internal static void RegisterPeer (NSObject peer)
		{
			IntPtr handle = peer.Handle;
			if (handle == IntPtr.Zero)
				return;
			lock (peers_lock) {
				GCHandle entry;
				if (peers.TryGetValue (handle, out entry)) {
					if (Target (entry) != null)
						return;
					RemovePeerEntry (handle, entry);
				}
				peers [handle] = GCHandle.Alloc (peer, GCHandleType.Weak);
			}
		}

		// Forgets the pairing if `peer` is the registered one (or the registered
		// one is already collected, as when its finalizer runs).
		internal static void UnregisterPeer (NSObject peer, IntPtr handle)
		{
			lock (peers_lock)
				UnregisterPeerLocked (peer, handle);
		}

		// The same from a peer's finalizer.
		internal static void UnregisterFinalizedPeer (NSObject peer, IntPtr handle)
		{
			bool taken = false;
			try {
				if (EnterUnlessEnding (peers_lock, ref taken))
					UnregisterPeerLocked (peer, handle);
			} finally {
				if (taken)
					Monitor.Exit (peers_lock);
			}
		}

		// Takes `gate` for work that may run on the finalizer thread, in a
		// dealloc notification or in a finally block, where the runtime's end
		// does not interrupt a wait: it waits only while the runtime runs. At
		// its end the runtime stops background threads wherever they are, and
		// a lock one of them still held would hold the finalizer, or a thread
		// the end waits for, and so the end of the program, for ever. False,
		// with the lock not taken, once that end has begun: the work no
		// longer matters then.
		static bool EnterUnlessEnding (object gate, ref bool taken)
		{
			// Asked before each wait: a finalizer may have thousands of peers
			// to unpair once the end has begun.
			for (Monitor.TryEnter (gate, ref taken); !taken; Monitor.TryEnter (gate, 10, ref taken))
				if (Environment.HasShutdownStarted)
					return false;
			return true;
		}

		static void UnregisterPeerLocked (NSObject peer, IntPtr handle)
		{
			GCHandle entry;
			if (!peers.TryGetValue (handle, out entry))
				return;
			NSObject target = Target (entry);
			if (target == peer || target == null)
				RemovePeerEntry (handle, entry);
		}

		// One gate per native object whose peer is being made, while anyone
		// uses it: two threads making the peer of one object at once would
		// otherwise both construct one, and the one that lost could be left
		// alive beside the other. Per object, not striped: a peer's
		// constructor may make peers of other objects.
		sealed class ConstructionGate {
			public int Users; // under construction_gates
		}

		static readonly Dictionary<IntPtr, ConstructionGate> construction_gates = new Dictionary<IntPtr, ConstructionGate> ();

		static ConstructionGate EnterGate (IntPtr handle)
		{
			lock (construction_gates) {
				ConstructionGate gate;
				if (!construction_gates.TryGetValue (handle, out gate))
					construction_gates [handle] = gate = new ConstructionGate ();
				gate.Users++;
				return gate;
			}
		}

		// From a finally block.
		static void LeaveGate (IntPtr handle, ConstructionGate gate)
		{
			bool taken = false;
			try {
				if (EnterUnlessEnding (construction_gates, ref taken) && --gate.Users == 0)
					construction_gates.Remove (handle);
			} finally {
				if (taken)
					Monitor.Exit (construction_gates);
			}
		}

		// `owns`: the caller hands over a native reference for the peer to keep.
		// The peer another thread made meanwhile answers if it is a `type`.
		static NSObject ConstructPeer (Type type, IntPtr handle, bool owns)
		{
			ConstructionGate gate = EnterGate (handle);
			try {
				lock (gate) {
					NSObject existing = TryGetPeer (handle);
					if (existing != null && type.IsInstanceOfType (existing)) {
						if (owns)
							Messaging.void_objc_msgSend (handle, Selector.Release); // the peer has its reference already
						return existing;
					}
					return ConstructPeerLocked (type, handle, owns);
				}
			} finally {
				LeaveGate (handle, gate);
			}
		}

		static NSObject ConstructPeerLocked (Type type, IntPtr handle, bool owns)
		{
			const BindingFlags flags = BindingFlags.Instance | BindingFlags.Public | BindingFlags.NonPublic;
			if (type.IsAbstract)
				throw new InvalidOperationException (string.Format (
					"Cannot make a managed peer of type {0} for the native object 0x{1:x}: the type is abstract.",
					type.FullName, handle.ToInt64 ()));

			NSObject peer;
			try {
				ConstructorInfo ctor = type.GetConstructor (flags, null, new [] { typeof (IntPtr) }, null);
				if (ctor != null) {
					peer = (NSObject) ctor.Invoke (new object [] { handle });
					if (owns)
						Messaging.void_objc_msgSend (handle, Selector.Release); // the peer took its own
				} else {
					ctor = type.GetConstructor (flags, null, new [] { typeof (IntPtr), typeof (bool) }, null);
					if (ctor == null)
						throw new MissingMethodException (string.Format (
							"Cannot make a managed peer of type {0} for the native object 0x{1:x}: the type has no constructor taking a native handle.",
							type.FullName, handle.ToInt64 ()));
					peer = (NSObject) ctor.Invoke (new object [] { handle, owns });
				}
			} catch (TargetInvocationException e) when (e.InnerException != null) {
				ExceptionDispatchInfo.Capture (e.InnerException).Throw ();
				throw; // not reached
			}

			// Another thread may have made a peer for the same object meanwhile.
			NSObject winner = TryGetPeer (handle);
			if (winner != null && winner != peer) {
				peer.Dispose ();
				return winner;
			}
			// The peer that was registered when this one was made may be gone by
			// now; this one is the object's peer then, and the next lookup must
			// find it rather than make a third.
			if (winner == null)
				RegisterPeer (peer);
			return peer;
		}
	}
}

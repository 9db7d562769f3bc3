using System;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;
using System.Threading;
using ObjCRuntime;

namespace Foundation {

	// The flag byte of every peer. The host reads and writes it in place (a
	// read-modify-write) and gives Disposed, NativeCreated, QueuedForFinalization
	// and HasManagedRef their meaning; the other bits are ours.
	[Flags]
	enum NativeObjectFlags : byte {
		Disposed = 0x01,              // the peer has let go of its native object
		NativeCreated = 0x02,         // the host made this peer for an object native code is initialising
		QueuedForFinalization = 0x10, // set by the host when the collector queues the peer
		HasManagedRef = 0x20,         // set and cleared by the host's managed-reference calls
	}

	// The managed peer of an Objective-C object.
	[Register ("NSObject", true)]
	[StructLayout (LayoutKind.Sequential)]
	public partial class NSObject :
#if !NO_INATIVEOBJECT
		INativeObject,
#endif
		IDisposable {

		// The host reads and writes `handle` at byte 16 (right after the object
		// header) and `flags` at byte 32. Keep these three fields first and in
		// this order, without initialisers: the host may set handle and flags
		// before a constructor runs. New fields go after `flags`.
		IntPtr handle;
		IntPtr super_record; // objc_super (receiver, class), made on the first send to the superclass
		byte flags;

		// Allocates and initialises a native object of this type's class.
		public NSObject ()
		{
			Construct (null);
		}

		// Allocates a native object of this type's class and initialises it from
		// an archive: initWithCoder:, on either side, instead of init.
		protected NSObject (NSCoder coder)
		{
			if (coder == null)
				throw new ArgumentNullException (nameof (coder));
			Construct (coder);
		}

		// Allocates a native object of this type's class and initialises it
		// through `initialize` (which sends an initializer to the allocated
		// object and answers its result): for the classes whose plain init
		// answers nil.
		internal NSObject (Func<IntPtr, IntPtr> initialize)
		{
			Construct (null, initialize);
		}

		// Sends init (initWithCoder: when there is a coder) once, for one peer,
		// whichever side started the construction.
		void Construct (NSCoder coder, Func<IntPtr, IntPtr> initialize = null)
		{
			if (handle != IntPtr.Zero && (Flags & NativeObjectFlags.NativeCreated) != 0) {
				// Native code allocated the object and runs this constructor as its
				// initialiser; the host took care of the handle and takes the
				// managed reference itself. The native initializer of the class
				// above this type's own still has to run (that of a generated
				// class, which sees this peer, goes on to its superclass).
				Runtime.RegisterPeer (this);
				if (coder == null)
					Messaging.IntPtr_objc_msgSendSuper (SuperHandle, Selector.Init);
				else
					Messaging.IntPtr_objc_msgSendSuper_IntPtr (SuperHandle, Selector.InitWithCoder, coder.Handle);
				return;
			}

			IntPtr cls = TypeMap.FindClass (GetType ());
			IntPtr allocated = Messaging.IntPtr_objc_msgSend (cls, Selector.Alloc);
			// Paired before init: an initializer that asks whether the object has
			// a peer (those of generated classes do) finds this one and only runs
			// the native initializer, instead of making a second peer.
			handle = allocated;
			Runtime.RegisterPeer (this);
			IntPtr obj = initialize != null ? initialize (allocated) : Registrar.SendNativeInit (allocated, cls, coder);
			if (obj != allocated) {
				Runtime.UnregisterPeer (this, allocated);
				handle = IntPtr.Zero;
			}
			if (obj == IntPtr.Zero)
				throw new InvalidOperationException (string.Format (
					"Could not create a native object of class {0} for the managed type {1}.",
					Class.GetName (cls), GetType ().FullName));
			InitializeHandle (obj, true);
		}

		// Wraps an existing native object; the peer takes a reference of its own.
		protected NSObject (IntPtr handle)
			: this (handle, false)
		{
		}

		// Wraps an existing native object. With `owns` the caller hands over a
		// reference it holds (from alloc, new, copy or retain); otherwise the peer
		// takes one.
		public NSObject (IntPtr handle, bool owns)
		{
			if (handle == IntPtr.Zero)
				throw new ArgumentException (string.Format ("Could not initialize an instance of {0}: the native handle is null.", GetType ().FullName), nameof (handle));
			InitializeHandle (handle, owns);
		}

		~NSObject ()
		{
			Dispose (false);
		}

		public IntPtr Handle => handle;

		internal NativeObjectFlags Flags {
			get { return (NativeObjectFlags) flags; }
			set { flags = (byte) value; }
		}

		// The objc_super record for sending this object's messages to the
		// implementation of the superclass of its type's class.
		internal IntPtr SuperHandle {
			get {
				if (handle == IntPtr.Zero)
					throw new ObjectDisposedException (GetType ().FullName);
				IntPtr record = super_record;
				if (record != IntPtr.Zero)
					return record;
				record = Marshal.AllocHGlobal (2 * IntPtr.Size);
				Marshal.WriteIntPtr (record, 0, handle);
				Marshal.WriteIntPtr (record, IntPtr.Size, Class.GetSuperclass (TypeMap.FindClass (GetType ())));
				IntPtr previous = Interlocked.CompareExchange (ref super_record, record, IntPtr.Zero);
				if (previous != IntPtr.Zero) {
					Marshal.FreeHGlobal (record);
					return previous;
				}
				return record;
			}
		}

		// The host takes the peer's native reference (keeping the one handed over
		// when `owns`) and, for objects of app types, stores the peer's GC handle
		// on the object. Only then is the peer registered: a thread that found it
		// earlier and disposed it would give up a reference not yet taken.
		void InitializeHandle (IntPtr handle, bool owns)
		{
			this.handle = handle;
			brevane_create_managed_ref (handle, this, !owns);
			Runtime.RegisterPeer (this);
			if (NeedsToggleRef (handle))
				RegisterToggleRef (this, handle, false);
		}

		// Objects of app types carry their peer's GC handle, which the host
		// switches with the retain count. Any other object's peer is only
		// remembered weakly; that is enough for the binding's own types (a new
		// peer carries nothing the old one did not), but a peer of an app type
		// may hold state, so the collector asks the host at every collection
		// (through a toggle reference) whether native code still holds the
		// object, and keeps the peer strongly while it does.
		bool NeedsToggleRef (IntPtr handle)
		{
			return GetType ().Assembly != typeof (NSObject).Assembly && Runtime.PeerFromGCHandleWord (handle) != this;
		}

		public void Dispose ()
		{
			Dispose (true);
			GC.SuppressFinalize (this);
		}

		// Gives up the peer's native reference and unpairs it from its object.
		// From the finalizer (`disposing` false) this runs on the finalizer
		// thread, which is fine for retain and release.
		protected virtual void Dispose (bool disposing)
		{
			// Taken at once: of two threads disposing one peer, only one gives up
			// its reference.
			IntPtr h = Interlocked.Exchange (ref handle, IntPtr.Zero);
			if (h != IntPtr.Zero) {
				if (disposing)
					Runtime.UnregisterPeer (this, h);
				else
					Runtime.UnregisterFinalizedPeer (this, h);
				if ((Flags & NativeObjectFlags.HasManagedRef) != 0)
					brevane_release_managed_ref (h, this);
			}
			Flags |= NativeObjectFlags.Disposed;

			IntPtr record = Interlocked.Exchange (ref super_record, IntPtr.Zero);
			if (record != IntPtr.Zero)
				Marshal.FreeHGlobal (record);
		}

		// The native object's description.
		public override string ToString ()
		{
			if (handle == IntPtr.Zero)
				return base.ToString ();
			return NSString.FromHandle (Messaging.IntPtr_objc_msgSend (handle, Selector.Cached (ref description_selector, "description")));
		}

		static IntPtr description_selector;

		// Answers conformsToProtocol: for every generated class: the protocols
		// the native class chain declares, then those the managed type
		// implements ([Protocol] interfaces), which app subclasses may add.
		[Export ("conformsToProtocol:")]
		public bool ConformsToProtocol (IntPtr protocol)
		{
			if (protocol == IntPtr.Zero)
				return false;
			for (IntPtr cls = Class.GetClassOf (handle); cls != IntPtr.Zero; cls = Class.GetSuperclass (cls)) {
				if (class_conformsToProtocol (cls, protocol) != 0)
					return true;
			}
			string name = Utf8.FromNative (protocol_getName (protocol));
			foreach (var iface in GetType ().GetInterfaces ()) {
				var attribute = (ProtocolAttribute) Attribute.GetCustomAttribute (iface, typeof (ProtocolAttribute), false);
				if (attribute != null && (attribute.Name ?? iface.Name) == name)
					return true;
			}
			return false;
		}

		[DllImport ("__Internal")]
		static extern byte class_conformsToProtocol (IntPtr cls, IntPtr protocol);

		[DllImport ("__Internal")]
		static extern IntPtr protocol_getName (IntPtr protocol);

		// Registered by the host: they pair the peer with its native object
		// through the host's GC-handle storage and managed-reference flag.
		[MethodImpl (MethodImplOptions.InternalCall)]
		static extern void brevane_create_managed_ref (IntPtr handle, object obj, bool retain);

		[MethodImpl (MethodImplOptions.InternalCall)]
		static extern void brevane_release_managed_ref (IntPtr handle, object obj);

		[MethodImpl (MethodImplOptions.InternalCall)]
		static extern void RegisterToggleRef (NSObject obj, IntPtr handle, bool isCustomType);
	}
}

// The everyday members of Foundation's classes, typed, so that an app does
// not declare message sends of its own for them (a mistyped declaration
// fails silently). Strings cross as NSStrings; objects as their peers.
using System;
using System.Runtime.InteropServices;
using System.Threading;
using ObjCRuntime;

namespace Foundation {

	// Scopes the objects autoreleased on one thread:
	//   using (new NSAutoreleasePool ()) { ... }
	// releases at the end of the block what the block autoreleased. Pools
	// nest; each must be disposed on the thread that made it. Disposing a
	// pool drains the pools made inside it that are still open, as the
	// native pools do; a pool that is never disposed is drained with the
	// pool around it.
	public sealed class NSAutoreleasePool : IDisposable
#if !NO_INATIVEOBJECT
		, INativeObject
#endif
	{
		// This thread's open pools, innermost last.
		[ThreadStatic]
		static System.Collections.Generic.List<NSAutoreleasePool> open;

		IntPtr token;
		readonly int thread;

		public NSAutoreleasePool ()
		{
			token = objc_autoreleasePoolPush ();
			thread = Thread.CurrentThread.ManagedThreadId;
			if (open == null)
				open = new System.Collections.Generic.List<NSAutoreleasePool> ();
			open.Add (this);
		}

		// The pool's token; IntPtr.Zero once drained.
		public IntPtr Handle => token;

		public void Dispose ()
		{
			if (token == IntPtr.Zero)
				return;
			if (Thread.CurrentThread.ManagedThreadId != thread)
				throw new InvalidOperationException ("An NSAutoreleasePool must be disposed on the thread that made it.");
			IntPtr pool = token;
			int index = open.LastIndexOf (this);
			for (int i = open.Count - 1; i >= index; i--)
				open [i].token = IntPtr.Zero; // the inner ones go with this one
			open.RemoveRange (index, open.Count - index);
			objc_autoreleasePoolPop (pool);
		}

		[DllImport ("__Internal")]
		static extern IntPtr objc_autoreleasePoolPush ();

		[DllImport ("__Internal")]
		static extern void objc_autoreleasePoolPop (IntPtr pool);
	}

	// Managed strings as native ones for the length of one call.
	static class NativeString {
		internal static IntPtr Create (string value)
		{
			return value == null ? IntPtr.Zero : NSString.CreateNative (value);
		}

		internal static void Release (IntPtr handle)
		{
			if (handle != IntPtr.Zero)
				Messaging.void_objc_msgSend (handle, Selector.Release);
		}
	}

	public partial class NSObject {
		static IntPtr sel_is_equal, sel_hash, sel_perform_on_main;

		// Native equality (isEqual:): two NSStrings with the same characters
		// are equal, as are two NSNumbers of one value.
		public override bool Equals (object obj)
		{
			if (ReferenceEquals (this, obj))
				return true;
			var other = obj as NSObject;
			if (other == null || handle == IntPtr.Zero || other.handle == IntPtr.Zero)
				return false;
			if (handle == other.handle)
				return true;
			return Messaging.bool_objc_msgSend_IntPtr (handle, Selector.Cached (ref sel_is_equal, "isEqual:"), other.handle);
		}

		// The native hash, which equal objects share.
		public override int GetHashCode ()
		{
			if (handle == IntPtr.Zero)
				return base.GetHashCode ();
			ulong hash = Messaging.ulong_objc_msgSend (handle, Selector.Cached (ref sel_hash, "hash"));
			return unchecked ((int) hash ^ (int) (hash >> 32));
		}

		// Runs `action` on the main thread and returns when it has run. On the
		// main thread it runs at once; from another thread the main thread's
		// run loop must be running (NSRunLoop.Main.RunUntil) for it to run.
		public void InvokeOnMainThread (Action action)
		{
			if (action == null)
				throw new ArgumentNullException (nameof (action));
			if (NSThread.IsMain) {
				action ();
				return;
			}
			PerformOnMainThread (action, true);
		}

		// Queues `action` to the main thread's run loop and returns at once;
		// it runs the next time the main thread runs its run loop.
		public void BeginInvokeOnMainThread (Action action)
		{
			if (action == null)
				throw new ArgumentNullException (nameof (action));
			PerformOnMainThread (action, false);
		}

		static void PerformOnMainThread (Action action, bool wait)
		{
			// The dispatcher stays alive until it has run, whatever native code
			// holds; then it lets itself go.
			GCHandle keep = default (GCHandle);
			Exception thrown = null;
			var dispatcher = new NSActionDispatcher (() => {
				keep.Free ();
				if (!wait) {
					action ();
					return;
				}
				try {
					action ();
				} catch (Exception e) {
					thrown = e; // rethrown on the waiting thread
				}
			});
			keep = GCHandle.Alloc (dispatcher);
			Messaging.void_objc_msgSend_IntPtr_IntPtr_bool (dispatcher.Handle,
				Selector.Cached (ref sel_perform_on_main, "performSelectorOnMainThread:withObject:waitUntilDone:"),
				Selector.GetHandle ("brevaneApplySelector"), IntPtr.Zero, wait);
			if (thrown != null)
				System.Runtime.ExceptionServices.ExceptionDispatchInfo.Capture (thrown).Throw ();
		}
	}

	public partial class NSThread {
		static IntPtr sel_is_main_thread;

		// For app subclasses (an [Export ("main")] method is the thread's body).
		protected NSThread () { }

		// Whether the calling thread is the main thread.
		public static bool IsMain => Messaging.bool_objc_msgSend (Class.GetHandle ("NSThread"), Selector.Cached (ref sel_is_main_thread, "isMainThread"));
	}

	public partial class NSOperation {
		static IntPtr sel_start, sel_is_finished, sel_is_cancelled, sel_cancel;

		// For app subclasses (an [Export ("main")] method is the operation's work).
		protected NSOperation () { }

		public void Start () => Messaging.void_objc_msgSend (Handle, Selector.Cached (ref sel_start, "start"));
		public void Cancel () => Messaging.void_objc_msgSend (Handle, Selector.Cached (ref sel_cancel, "cancel"));
		public bool IsFinished => Messaging.bool_objc_msgSend (Handle, Selector.Cached (ref sel_is_finished, "isFinished"));
		public bool IsCancelled => Messaging.bool_objc_msgSend (Handle, Selector.Cached (ref sel_is_cancelled, "isCancelled"));
	}

	public partial class NSOperationQueue {
		static IntPtr sel_add_operation, sel_wait_all;

		public void AddOperation (NSOperation operation)
		{
			if (operation == null)
				throw new ArgumentNullException (nameof (operation));
			Messaging.void_objc_msgSend_IntPtr (Handle, Selector.Cached (ref sel_add_operation, "addOperation:"), operation.Handle);
		}

		public void WaitUntilAllOperationsAreFinished () => Messaging.void_objc_msgSend (Handle, Selector.Cached (ref sel_wait_all, "waitUntilAllOperationsAreFinished"));
	}

	public partial class NSTimer {
		static IntPtr sel_scheduled, sel_invalidate, sel_is_valid;

		static IntPtr sel_init_fire_date;

		// For app subclasses: a timer that fires once, now, and invokes
		// nothing (a plain init answers no timer).
		protected NSTimer ()
			: base (InitializeOnce)
		{
		}

		static IntPtr InitializeOnce (IntPtr obj)
		{
			using (var now = new NSDate ())
				return Messaging.IntPtr_objc_msgSend_IntPtr_double_IntPtr_IntPtr_IntPtr_bool (obj,
					Selector.Cached (ref sel_init_fire_date, "initWithFireDate:interval:target:selector:userInfo:repeats:"),
					now.Handle, 0, IntPtr.Zero, IntPtr.Zero, IntPtr.Zero, false);
		}

		// A timer on the current thread's run loop (in its default mode) that
		// runs `action` after `seconds`, and every `seconds` when it repeats,
		// while that run loop runs. Invalidate stops it. The timer holds its
		// target, which holds the action, until it is invalidated.
		public static NSTimer CreateScheduledTimer (double seconds, bool repeats, Action<NSTimer> action)
		{
			if (action == null)
				throw new ArgumentNullException (nameof (action));
			NSTimer timer = null;
			var target = new NSActionDispatcher (() => action (timer));
			IntPtr native = Messaging.IntPtr_objc_msgSend_double_IntPtr_IntPtr_IntPtr_bool (Class.GetHandle ("NSTimer"),
				Selector.Cached (ref sel_scheduled, "scheduledTimerWithTimeInterval:target:selector:userInfo:repeats:"),
				seconds, target.Handle, Selector.GetHandle ("brevaneApplySelector"), IntPtr.Zero, repeats);
			timer = Runtime.GetNSObject<NSTimer> (native);
			return timer;
		}

		public void Invalidate () => Messaging.void_objc_msgSend (Handle, Selector.Cached (ref sel_invalidate, "invalidate"));

		public bool IsValid => Messaging.bool_objc_msgSend (Handle, Selector.Cached (ref sel_is_valid, "isValid"));
	}

	public partial class NSRunLoop {
		static IntPtr sel_main_run_loop, sel_current_run_loop, sel_run_until_date, sel_run_mode;

		public static NSRunLoop Main => Runtime.GetNSObject<NSRunLoop> (
			Messaging.IntPtr_objc_msgSend (Class.GetHandle ("NSRunLoop"), Selector.Cached (ref sel_main_run_loop, "mainRunLoop")));

		public static NSRunLoop Current => Runtime.GetNSObject<NSRunLoop> (
			Messaging.IntPtr_objc_msgSend (Class.GetHandle ("NSRunLoop"), Selector.Cached (ref sel_current_run_loop, "currentRunLoop")));

		// Runs the loop (timers, queued main-thread work) until `date`.
		public void RunUntil (NSDate date)
		{
			if (date == null)
				throw new ArgumentNullException (nameof (date));
			Messaging.void_objc_msgSend_IntPtr (Handle, Selector.Cached (ref sel_run_until_date, "runUntilDate:"), date.Handle);
		}

		// Runs the loop once in the default mode, waiting at most until `date`
		// for something to handle; false when the loop has nothing to wait for.
		public bool RunOnce (NSDate date)
		{
			if (date == null)
				throw new ArgumentNullException (nameof (date));
			IntPtr mode = NativeString.Create ("NSDefaultRunLoopMode");
			try {
				return Messaging.bool_objc_msgSend_IntPtr_IntPtr (Handle, Selector.Cached (ref sel_run_mode, "runMode:beforeDate:"), mode, date.Handle);
			} finally {
				NativeString.Release (mode);
			}
		}
	}

	public partial class NSDate {
		static IntPtr sel_since_now, sel_interval_since_now;

		public static NSDate Now => new NSDate ();

		public static NSDate FromTimeIntervalSinceNow (double seconds) => Runtime.GetNSObject<NSDate> (
			Messaging.IntPtr_objc_msgSend_double (Class.GetHandle ("NSDate"), Selector.Cached (ref sel_since_now, "dateWithTimeIntervalSinceNow:"), seconds));

		// Seconds from now to this date (negative when it is past).
		public double SecondsSinceNow => Messaging.double_objc_msgSend (Handle, Selector.Cached (ref sel_interval_since_now, "timeIntervalSinceNow"));
	}

	public partial class NSNotificationCenter {
		static IntPtr sel_add_observer, sel_remove_observer, sel_post;
		// The center does not hold its observers: these stay alive until
		// RemoveObserver, by native object.
		static readonly object observers_lock = new object ();
		static System.Collections.Generic.Dictionary<IntPtr, NSObject> observers;

		// Runs `handler` for every notification named `name` (any name when
		// null) from `fromObject` (any when null), on the posting thread.
		// Returns the observer to pass to RemoveObserver.
		public NSObject AddObserver (string name, Action<NSNotification> handler, NSObject fromObject = null)
		{
			if (handler == null)
				throw new ArgumentNullException (nameof (handler));
			var observer = new ObserverToken (handler);
			lock (observers_lock) {
				if (observers == null)
					observers = new System.Collections.Generic.Dictionary<IntPtr, NSObject> ();
				observers [observer.Handle] = observer;
			}
			IntPtr native_name = NativeString.Create (name);
			try {
				Messaging.void_objc_msgSend_IntPtr_IntPtr_IntPtr_IntPtr (Handle, Selector.Cached (ref sel_add_observer, "addObserver:selector:name:object:"),
					observer.Handle, Selector.GetHandle ("post:"), native_name, fromObject == null ? IntPtr.Zero : fromObject.Handle);
			} finally {
				NativeString.Release (native_name);
			}
			return observer;
		}

		// Stops the notifications of an observer (one that AddObserver made,
		// or any native observer).
		public void RemoveObserver (NSObject observer)
		{
			if (observer == null)
				throw new ArgumentNullException (nameof (observer));
			Messaging.void_objc_msgSend_IntPtr (Handle, Selector.Cached (ref sel_remove_observer, "removeObserver:"), observer.Handle);
			lock (observers_lock) {
				if (observers != null)
					observers.Remove (observer.Handle);
			}
		}

		public void PostNotificationName (string name, NSObject obj)
		{
			if (name == null)
				throw new ArgumentNullException (nameof (name));
			IntPtr native_name = NativeString.Create (name);
			try {
				Messaging.void_objc_msgSend_IntPtr_IntPtr (Handle, Selector.Cached (ref sel_post, "postNotificationName:object:"),
					native_name, obj == null ? IntPtr.Zero : obj.Handle);
			} finally {
				NativeString.Release (native_name);
			}
		}
	}

	public partial class NSNotification {
		static IntPtr sel_name, sel_object, sel_user_info;

		public string Name => NSString.FromHandle (Messaging.IntPtr_objc_msgSend (Handle, Selector.Cached (ref sel_name, "name")));

		public NSObject Object => Runtime.GetNSObject (Messaging.IntPtr_objc_msgSend (Handle, Selector.Cached (ref sel_object, "object")));

		public NSDictionary UserInfo => Runtime.GetNSObject<NSDictionary> (Messaging.IntPtr_objc_msgSend (Handle, Selector.Cached (ref sel_user_info, "userInfo")));
	}

	public partial class NSError {
		static IntPtr sel_init_domain, sel_code, sel_domain, sel_localized_description, sel_user_info;

		// A new error of `domain` with `code` and no user info.
		public NSError (string domain, long code)
			: base (CreateNative (domain, code), true)
		{
		}

		static IntPtr CreateNative (string domain, long code)
		{
			if (domain == null)
				throw new ArgumentNullException (nameof (domain));
			IntPtr native_domain = NativeString.Create (domain);
			try {
				IntPtr obj = Messaging.IntPtr_objc_msgSend (Class.GetHandle ("NSError"), Selector.Alloc);
				return Messaging.IntPtr_objc_msgSend_IntPtr_long_IntPtr (obj, Selector.Cached (ref sel_init_domain, "initWithDomain:code:userInfo:"),
					native_domain, code, IntPtr.Zero);
			} finally {
				NativeString.Release (native_domain);
			}
		}

		public long Code => Messaging.long_objc_msgSend (Handle, Selector.Cached (ref sel_code, "code"));

		public string Domain => NSString.FromHandle (Messaging.IntPtr_objc_msgSend (Handle, Selector.Cached (ref sel_domain, "domain")));

		public string LocalizedDescription => NSString.FromHandle (Messaging.IntPtr_objc_msgSend (Handle, Selector.Cached (ref sel_localized_description, "localizedDescription")));

		public NSDictionary UserInfo => Runtime.GetNSObject<NSDictionary> (Messaging.IntPtr_objc_msgSend (Handle, Selector.Cached (ref sel_user_info, "userInfo")));
	}

	public partial class NSBundle {
		static IntPtr sel_path_for_resource, sel_bundle_path, sel_resource_path, sel_object_for_info_key;

		// For app subclasses.
		protected NSBundle () { }

		// The path of the bundle's resource `name` (with the extension
		// `ofType`, which may be null when `name` has it), or null when the
		// bundle has no such resource.
		public string PathForResource (string name, string ofType)
		{
			if (name == null)
				throw new ArgumentNullException (nameof (name));
			IntPtr native_name = NativeString.Create (name);
			IntPtr native_type = NativeString.Create (ofType);
			try {
				return NSString.FromHandle (Messaging.IntPtr_objc_msgSend_IntPtr_IntPtr (Handle,
					Selector.Cached (ref sel_path_for_resource, "pathForResource:ofType:"), native_name, native_type));
			} finally {
				NativeString.Release (native_name);
				NativeString.Release (native_type);
			}
		}

		public string BundlePath => NSString.FromHandle (Messaging.IntPtr_objc_msgSend (Handle, Selector.Cached (ref sel_bundle_path, "bundlePath")));

		public string ResourcePath => NSString.FromHandle (Messaging.IntPtr_objc_msgSend (Handle, Selector.Cached (ref sel_resource_path, "resourcePath")));

		// A value of the bundle's Info.plist, or null.
		public NSObject ObjectForInfoDictionary (string key)
		{
			if (key == null)
				throw new ArgumentNullException (nameof (key));
			IntPtr native_key = NativeString.Create (key);
			try {
				return Runtime.GetNSObject (Messaging.IntPtr_objc_msgSend_IntPtr (Handle,
					Selector.Cached (ref sel_object_for_info_key, "objectForInfoDictionaryKey:"), native_key));
			} finally {
				NativeString.Release (native_key);
			}
		}
	}

	public partial class NSUrl {
		static IntPtr sel_init_with_string, sel_absolute_string;

		// For app subclasses: the URL about:blank (a plain init answers no URL).
		protected NSUrl ()
			: base (obj => Messaging.IntPtr_objc_msgSend_IntPtr (obj, Selector.Cached (ref sel_init_with_string, "initWithString:"), AboutBlank))
		{
		}

		static IntPtr about_blank;

		static IntPtr AboutBlank {
			get {
				if (about_blank == IntPtr.Zero)
					about_blank = NSString.CreateNative ("about:blank"); // kept for the process
				return about_blank;
			}
		}

		// The URL `url` names; ArgumentException when it is not a valid URL.
		public NSUrl (string url)
			: base (CreateNative (url), true)
		{
		}

		static IntPtr CreateNative (string url)
		{
			if (url == null)
				throw new ArgumentNullException (nameof (url));
			IntPtr native_url = NativeString.Create (url);
			try {
				IntPtr obj = Messaging.IntPtr_objc_msgSend (Class.GetHandle ("NSURL"), Selector.Alloc);
				obj = Messaging.IntPtr_objc_msgSend_IntPtr (obj, Selector.Cached (ref sel_init_with_string, "initWithString:"), native_url);
				if (obj == IntPtr.Zero)
					throw new ArgumentException (string.Format ("'{0}' is not a valid URL.", url), nameof (url));
				return obj;
			} finally {
				NativeString.Release (native_url);
			}
		}

		public string AbsoluteString => NSString.FromHandle (Messaging.IntPtr_objc_msgSend (Handle, Selector.Cached (ref sel_absolute_string, "absoluteString")));
	}

	public partial class NSDictionary {
		static IntPtr sel_object_for_key, sel_count;

		// The value for a string key, or null.
		public NSObject this [string key] {
			get {
				if (key == null)
					throw new ArgumentNullException (nameof (key));
				IntPtr native_key = NativeString.Create (key);
				try {
					return Runtime.GetNSObject (Messaging.IntPtr_objc_msgSend_IntPtr (Handle, Selector.Cached (ref sel_object_for_key, "objectForKey:"), native_key));
				} finally {
					NativeString.Release (native_key);
				}
			}
		}

		public ulong Count => Messaging.ulong_objc_msgSend (Handle, Selector.Cached (ref sel_count, "count"));
	}
}

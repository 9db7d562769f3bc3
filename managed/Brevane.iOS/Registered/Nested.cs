// Types nested in the binding's classes whose Objective-C classes generated
// code defines: delegate proxies, tokens and callbacks. This file must be the
// last of the binding's sources and declare no top-level type of its own, so
// that these types come after every top-level type in the assembly's type
// table; the registrar checks it.
using System;
using ObjCRuntime;

namespace Foundation {

	public partial class NSCache {
		// The delegate through which the cache reports evictions to managed
		// handlers. Named Foundation_NSCache__NSCacheDelegate.
		sealed class _NSCacheDelegate : NSObject
#if !NO_INATIVEOBJECT
			, INSCacheDelegate
#endif
		{
			// The managed handlers of the cache's evictions.
			internal static Action<NSCache, NSObject> Evicting;

			public _NSCacheDelegate () { }
			_NSCacheDelegate (IntPtr handle) : base (handle) { }

			[Export ("cache:willEvictObject:")]
			public void WillEvictObject (NSCache cache, NSObject obj)
			{
				Evicting?.Invoke (cache, obj);
			}
		}
	}

	public partial class NSNotificationCenter {
		// What an observer registration returns; the center sends it the
		// notifications. Named Foundation_NSNotificationCenter_ObserverToken.
		sealed class ObserverToken : NSObject {
			readonly Action<NSNotification> notify;

			internal ObserverToken (Action<NSNotification> notify)
			{
				this.notify = notify;
			}

			ObserverToken (IntPtr handle) : base (handle) { }

			[Export ("post:")]
			public void Post (NSNotification notification)
			{
				notify?.Invoke (notification);
			}
		}
	}

	public partial class NSTimer {
		// The target of a timer with a managed callback.
		[Register ("__BrevaneTimerCallback")]
		sealed class TimerCallback : NSObject {
			TimerCallback (IntPtr handle) : base (handle) { }

			[Export ("fire:")]
			public void Fire (NSTimer timer)
			{
			}
		}
	}

	public partial class NSUserDefaults {
		// Named Foundation_NSUserDefaults___Brevane_DefaultsObserver.
		sealed class __Brevane_DefaultsObserver : NSObject {
			__Brevane_DefaultsObserver (IntPtr handle) : base (handle) { }

			[Export ("observeValueForKeyPath:ofObject:change:context:")]
			public void ObserveValue (NSString keyPath, NSObject ofObject, NSDictionary change, IntPtr context)
			{
			}
		}
	}

	public partial class NSThread {
		// Declared before its base on purpose, as in the top-level helpers.
		sealed class NamedThreadEntry : ThreadEntry {
			NamedThreadEntry (IntPtr handle) : base (handle) { }

			[Export ("entryPointWithName:")]
			public void EntryPointWithName (NSString name)
			{
				EntryPoint (null);
			}
		}

		// The object an NSThread with a managed entry point runs.
		class ThreadEntry : NSObject {
			protected ThreadEntry (IntPtr handle) : base (handle) { }

			[Export ("entryPoint:")]
			public void EntryPoint (NSObject argument)
			{
			}
		}
	}
}

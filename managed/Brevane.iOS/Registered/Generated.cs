// Helper classes of the binding whose Objective-C classes generated code
// defines, with the exported methods their bridge methods invoke. Until that
// code is built, the classes do not exist at run time and the class map
// holds no class for them.
using System;
using ObjCRuntime;

namespace Foundation {

	// Declared before its base on purpose: class rows follow the class
	// hierarchy, not the declaration order.
	[Register ("__BrevaneAsyncActionDispatcher")]
	sealed class NSAsyncActionDispatcher : NSActionDispatcher {
		public NSAsyncActionDispatcher (Action action) : base (action) { }

		[Export ("brevaneApplySelectorAsync")]
		public void ApplyAsync ()
		{
			Apply ();
		}
	}

	// Runs a managed action when native code (a timer, a run loop source)
	// sends it brevaneApplySelector.
	[Register ("__BrevaneActionDispatcher")]
	class NSActionDispatcher : NSObject {
		readonly Action action;

		public NSActionDispatcher (Action action)
		{
			if (action == null)
				throw new ArgumentNullException (nameof (action));
			this.action = action;
		}

		protected NSActionDispatcher (IntPtr handle) : base (handle) { }

		[Export ("brevaneApplySelector")]
		public void Apply ()
		{
			action?.Invoke ();
		}
	}

	// Named after its full managed name: Foundation_NSSynchronizationContextDispatcher.
	sealed class NSSynchronizationContextDispatcher : NSActionDispatcher {
		public NSSynchronizationContextDispatcher (Action action) : base (action) { }

		[Export ("brevaneInvoke")]
		public void Invoke ()
		{
			Apply ();
		}
	}

	// Disposes peers on the main thread.
	[Register ("__NSObject_Disposer")]
	sealed class NSObjectDisposer : NSObject {
		NSObjectDisposer (IntPtr handle) : base (handle) { }

		[Export ("drain:")]
		static void Drain (NSObject context)
		{
			context?.Dispose ();
		}
	}

	// Receives key-value observation callbacks for managed observers.
	[Register ("__BrevaneObjectObserver")]
	sealed class NSObjectObserver : NSObject {
		readonly Action<string, NSObject> callback;

		NSObjectObserver (IntPtr handle) : base (handle) { }

		// `callback` receives the key path and the observed object.
		internal NSObjectObserver (Action<string, NSObject> callback)
		{
			this.callback = callback;
		}

		[Export ("observeValueForKeyPath:ofObject:change:context:")]
		public void ObserveValue (NSString keyPath, NSObject ofObject, NSDictionary change, IntPtr context)
		{
			callback?.Invoke (keyPath?.ToString (), ofObject);
		}
	}
}

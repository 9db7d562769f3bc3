// What happens to an exception that is about to cross between managed and
// Objective-C frames. The host configures a mode for each direction; before it
// acts on a particular exception it asks the runtime, which raises the
// matching event so that the app can choose for that exception.
using System;

namespace ObjCRuntime {

	// A managed exception about to reach native frames.
	public enum MarshalManagedExceptionMode {
		Default = 0,
		UnwindNativeFrames = 1,
		ConvertToObjectiveCException = 2,
		Abort = 3,
		Disable = 4,
	}

	// An Objective-C exception about to reach managed frames.
	public enum MarshalObjectiveCExceptionMode {
		Default = 0,
		UnwindManagedFrames = 1,
		ConvertToManagedException = 2,
		Abort = 3,
		Disable = 4,
	}

	public class MarshalManagedExceptionEventArgs : EventArgs {
		public MarshalManagedExceptionEventArgs (Exception exception, MarshalManagedExceptionMode mode)
		{
			Exception = exception;
			ExceptionMode = mode;
		}

		public Exception Exception { get; }

		// Starts as the configured mode; a handler may change it.
		public MarshalManagedExceptionMode ExceptionMode { get; set; }
	}

	public class MarshalObjectiveCExceptionEventArgs : EventArgs {
		public MarshalObjectiveCExceptionEventArgs (IntPtr nsException, MarshalObjectiveCExceptionMode mode)
		{
			NSException = nsException;
			ExceptionMode = mode;
		}

		// The native NSException object.
		public IntPtr NSException { get; }

		// Starts as the configured mode; a handler may change it.
		public MarshalObjectiveCExceptionMode ExceptionMode { get; set; }
	}

	public delegate void MarshalManagedExceptionHandler (object sender, MarshalManagedExceptionEventArgs args);

	public delegate void MarshalObjectiveCExceptionHandler (object sender, MarshalObjectiveCExceptionEventArgs args);
}

// A managed thread ends by calling the system's pthread_exit through a
// platform invocation; the process goes on and ends normally.
using System;
using System.Runtime.InteropServices;
using System.Threading;

class ThreadPthreadExit {
	[DllImport ("libc.so.6")]
	static extern void pthread_exit (IntPtr value);

	static int Main ()
	{
		bool before = false;
		var t = new Thread (() => {
			before = true;
			pthread_exit (IntPtr.Zero);
		});
		t.Start ();
		if (!t.Join (10000))
			return 1;
		if (!before)
			return 2;
		GC.Collect ();
		GC.WaitForPendingFinalizers ();
		return 0;
	}
}

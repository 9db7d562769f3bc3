// Threads ended by Thread.Abort while sleeping, spinning in managed code and
// running a finally block; one resets the abort and goes on.
using System;
using System.Threading;

class ThreadAbort {
	static volatile bool spinning;
	static int finallyRan;

	static int Main ()
	{
		bool aborted = false;
		var sleeper = new Thread (() => {
			try {
				Thread.Sleep (Timeout.Infinite);
			} catch (ThreadAbortException) {
				aborted = true;
			}
		});
		sleeper.Start ();
		Thread.Sleep (50);
		sleeper.Abort ();
		if (!sleeper.Join (10000) || !aborted)
			return 1;

		var spinner = new Thread (() => {
			try {
				spinning = true;
				for (;;) {
				}
			} finally {
				Interlocked.Increment (ref finallyRan);
			}
		});
		spinner.Start ();
		while (!spinning)
			Thread.Sleep (1);
		spinner.Abort ();
		if (!spinner.Join (10000) || finallyRan != 1)
			return 2;

		bool resumed = false;
		var resetter = new Thread (() => {
			try {
				Thread.Sleep (Timeout.Infinite);
			} catch (ThreadAbortException) {
				Thread.ResetAbort ();
			}
			resumed = true;
		});
		resetter.Start ();
		Thread.Sleep (50);
		resetter.Abort ();
		if (!resetter.Join (10000) || !resumed)
			return 3;
		return 0;
	}
}

// Environment.Exit on a thread of its own while foreground and background
// threads sleep, spin, wait and allocate, and Main joins.
using System;
using System.Threading;

class ExitWhileThreadsRun {
	static volatile bool run = true;

	static int Main ()
	{
		var gate = new ManualResetEvent (false);
		new Thread (() => Thread.Sleep (Timeout.Infinite)).Start ();
		new Thread (() => { while (run) { } }).Start ();
		new Thread (() => gate.WaitOne ()) { IsBackground = true }.Start ();
		new Thread (() => { while (run) new object [16].ToString (); }) { IsBackground = true }.Start ();
		var exiter = new Thread (() => {
			Thread.Sleep (100);
			Environment.Exit (9);
		});
		exiter.Start ();
		exiter.Join ();
		return 1;
	}
}

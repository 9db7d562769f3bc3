// Main returns while background threads sleep, spin and wait: they do not
// hold up the end.
using System;
using System.Threading;

class ThreadsBackgroundAtReturn {
	static volatile bool spin = true;

	static int Main ()
	{
		var gate = new ManualResetEvent (false);
		new Thread (() => Thread.Sleep (Timeout.Infinite)) { IsBackground = true }.Start ();
		new Thread (() => { while (spin) { } }) { IsBackground = true }.Start ();
		new Thread (() => gate.WaitOne ()) { IsBackground = true }.Start ();
		Thread.Sleep (50);
		return 4;
	}
}

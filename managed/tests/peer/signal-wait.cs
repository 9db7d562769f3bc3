// Says it is ready and waits; the test ends it with a signal.
using System;
using System.Threading;

class SignalWait {
	static int Main ()
	{
		new Thread (() => Thread.Sleep (Timeout.Infinite)) { IsBackground = true }.Start ();
		ThreadPool.QueueUserWorkItem (_ => { });
		Console.WriteLine ("ready");
		Thread.Sleep (20000);
		return 1;
	}
}

// Environment.Exit on a thread-pool thread while Main waits.
using System;
using System.Threading;

class ExitThreadPool {
	static int Main ()
	{
		ThreadPool.QueueUserWorkItem (_ => Environment.Exit (8));
		Thread.Sleep (30000);
		return 1;
	}
}

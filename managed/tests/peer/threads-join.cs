// Threads that start, share a counter under a lock, and are joined.
using System;
using System.Threading;

class ThreadsJoin {
	static int counter;
	static readonly object gate = new object ();

	static int Main ()
	{
		var threads = new Thread [8];
		for (int i = 0; i < threads.Length; i++) {
			threads [i] = new Thread (() => {
				for (int j = 0; j < 10000; j++)
					lock (gate)
						counter++;
			});
			threads [i].Start ();
		}
		foreach (var t in threads)
			if (!t.Join (30000))
				return 1;
		if (counter != 80000)
			return 2;
		var tls = new ThreadLocal<int> (() => Thread.CurrentThread.ManagedThreadId);
		int seen = 0;
		var other = new Thread (() => { seen = tls.Value; });
		other.Start ();
		other.Join ();
		if (seen == tls.Value)
			return 3;
		return 0;
	}
}

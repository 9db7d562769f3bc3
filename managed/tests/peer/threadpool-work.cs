// Work items and tasks on the thread pool, some throwing and caught. The
// verdict leaves through Environment.Exit: after the pool has run, the stock
// runtime's own end of Main waits forever for a pool worker in a few runs of
// a hundred, in every suspend mode, and so would every host of it.
using System;
using System.Threading;
using System.Threading.Tasks;

class ThreadPoolWork {
	static int Main ()
	{
		Environment.Exit (Run ());
		return 1;
	}

	static int Run ()
	{
		int done = 0;
		using (var all = new CountdownEvent (200)) {
			for (int i = 0; i < 200; i++)
				ThreadPool.QueueUserWorkItem (_ => {
					Interlocked.Increment (ref done);
					all.Signal ();
				});
			if (!all.Wait (30000))
				return 1;
		}
		if (done != 200)
			return 2;
		var tasks = new Task<int> [50];
		for (int i = 0; i < tasks.Length; i++) {
			int n = i;
			tasks [i] = Task.Run (() => {
				if (n % 5 == 0)
					throw new InvalidOperationException ("task " + n);
				return n;
			});
		}
		int faulted = 0;
		foreach (var t in tasks) {
			try {
				t.Wait ();
			} catch (AggregateException e) when (e.InnerException is InvalidOperationException) {
				faulted++;
			}
		}
		return faulted == 10 ? 0 : 3;
	}
}

// Environment.Exit after exceptions were thrown and caught on pool threads,
// from a pool thread that itself just caught one.
using System;
using System.Threading;
using System.Threading.Tasks;

class ExitAfterPoolExceptions {
	static int Main ()
	{
		var tasks = new Task [40];
		for (int i = 0; i < tasks.Length; i++)
			tasks [i] = Task.Run (() => { throw new InvalidOperationException ("pool"); });
		try {
			Task.WaitAll (tasks);
			return 1;
		} catch (AggregateException) {
		}
		ThreadPool.QueueUserWorkItem (_ => {
			try {
				throw new ApplicationException ("before exit");
			} catch (ApplicationException) {
				Environment.Exit (13);
			}
		});
		Thread.Sleep (30000);
		return 2;
	}
}

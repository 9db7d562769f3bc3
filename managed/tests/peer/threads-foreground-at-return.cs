// Main returns while a foreground thread still works: the process waits for
// it and ends with Main's code; a background thread does not hold it.
using System;
using System.Threading;

class ThreadsForegroundAtReturn {
	static int Main ()
	{
		var background = new Thread (() => Thread.Sleep (Timeout.Infinite)) { IsBackground = true };
		background.Start ();
		var foreground = new Thread (() => {
			Thread.Sleep (300);
			Console.WriteLine ("foreground done");
		});
		foreground.Start ();
		return 3;
	}
}

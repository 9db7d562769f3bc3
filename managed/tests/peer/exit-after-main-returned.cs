// Main returns; a foreground thread the runtime still waits for then calls
// Environment.Exit, whose code wins.
using System;
using System.Threading;

class ExitAfterMainReturned {
	static int Main ()
	{
		new Thread (() => {
			Thread.Sleep (200);
			Environment.Exit (17);
		}).Start ();
		return 1;
	}
}

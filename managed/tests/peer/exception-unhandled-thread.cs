// An exception nobody catches on a second thread ends the process while
// Main waits.
using System;
using System.Threading;

class ExceptionUnhandledThread {
	static int Main ()
	{
		var t = new Thread (() => { throw new InvalidOperationException ("peer unhandled on a thread"); });
		t.Start ();
		t.Join ();
		Thread.Sleep (5000);
		return 1;
	}
}

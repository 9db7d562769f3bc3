// An app whose console goes to the IDE, for the debug output's relay:
// "flood N" writes N lines after a first one and ends with 7 (the IDE closes
// the connection meanwhile); "crash KIND N" writes N numbered lines to each
// stream and then dies: "throw" by an exception nobody catches, "abort" in
// native code, "kill" by SIGKILL; "flush" ends with 5 after the same lines.
using System;
using System.Runtime.InteropServices;

static class ConsoleFloodApp
{
	[DllImport ("libc.so.6")]
	static extern void abort ();

	[DllImport ("libc.so.6")]
	static extern int kill (int pid, int signal);

	[DllImport ("libc.so.6")]
	static extern int getpid ();

	static int Main (string[] args)
	{
		if (args [0] == "flood") {
			int lines = int.Parse (args [1]);
			Console.WriteLine ("flood started");
			for (int i = 0; i < lines; i++)
				Console.WriteLine ("flood line " + i);
			return 7;
		}
		int count = int.Parse (args [2]);
		for (int i = 0; i < count; i++) {
			Console.WriteLine ("out " + i);
			Console.Error.WriteLine ("err " + i);
		}
		switch (args [1]) {
		case "throw":
			throw new InvalidOperationException ("crash after the output");
		case "abort":
			abort ();
			break;
		case "kill":
			kill (getpid (), 9);
			break;
		}
		return 5;
	}
}

// Environment.Exit in Main ends the process with its code at once.
using System;

class ExitMain {
	static int Main ()
	{
		Environment.Exit (7);
		return 1;
	}
}

// Two types of one assembly under one Objective-C class name.
using System;
using Foundation;

namespace Board {
	[Register ("BoardColumn")]
	public class Column : NSObject {
	}

	[Register ("BoardColumn")]
	public class Lane : NSObject {
	}
}

static class SameAssemblyDuplicatesApp {
	static int Main ()
	{
		Console.WriteLine ("main ran");
		return 0;
	}
}

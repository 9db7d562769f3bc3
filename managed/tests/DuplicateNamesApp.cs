// Two types that ask for one Objective-C class name: the app's own, and one of
// the library it references (BoardCore.dll). The launch stops before Main
// with an error naming both.
using System;
using Foundation;

[Register ("BoardItem")]
public class AppItem : NSObject {
	public AppItem () { }
	protected AppItem (IntPtr handle) : base (handle) { }

	[Export ("title")]
	public string Title => "app item";
}

static class DuplicateNamesApp {
	static int Main ()
	{
		Console.WriteLine ("main ran with {0}", BoardCore.Library.Name);
		return 0;
	}
}

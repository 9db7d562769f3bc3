// A library of the duplicate-names app: its task type takes a class name
// the app's own type has too.
using System;
using Foundation;

namespace BoardCore {
	[Register ("BoardItem")]
	public class CoreItem : NSObject {
		public CoreItem () { }
		protected CoreItem (IntPtr handle) : base (handle) { }
	}

	public static class Library {
		public static string Name => "BoardCore";
	}
}

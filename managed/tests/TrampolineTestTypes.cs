// Managed methods the dynamic trampoline tests run for native messages: one
// per kind of argument, result, out parameter and failure, each telling the
// test what it received through its result.
using System;
using Foundation;
using ObjCRuntime;

namespace TrampolineTestTypes {

	public struct Range {
		public long Location;
		public long Length;
	}

	public class Receiver : NSObject {
		public static int NothingCalls;
		public static int Constructed;
		public static IntPtr HandleAtCtor;
		public static int CtorTag;

		protected Receiver (IntPtr handle) : base (handle)
		{
		}

		public Receiver ()
		{
			Constructed++;
			HandleAtCtor = Handle;
		}

		public Receiver (int tag)
		{
			Constructed++;
			HandleAtCtor = Handle;
			CtorTag = tag;
		}

		public void Nothing () => NothingCalls++;

		public long Sum (int a, long b, byte c, short d) => a + b + c + d;

		public double Mix (double a, float b, int c) => a * b + c;

		public string Echo (string s) => s == null ? "null" : "<" + s + ">";

		public NSObject Identity (NSObject o) => o;

		public long Pointer (IntPtr p) => p.ToInt64 ();

		public string Join (string [] items) => items == null ? "null" : items.Length + ":" + string.Join (",", items);

		public NSObject [] Peers (NSObject [] items) => items;

		public string Tokens (object cls, object sel) => (cls?.ToString () ?? "null") + "/" + (sel?.ToString () ?? "null");

		public long Span (Range r, int tail) => r.Location * 1000 + r.Length * 10 + tail;

		public void Produce (NSObject input, out NSObject a, out string b)
		{
			a = input;
			b = "made";
		}

		public void ProduceNull (out string b) => b = null;

		public void ProduceInt (out int x) => x = 3;

		public void Replace (ref NSObject a, NSObject b) => a = b;

		public void RefString (ref string s)
		{
		}

		public void Plain (NSObject o)
		{
		}

		public int Fail (NSObject o)
		{
			throw new InvalidOperationException ("boom");
		}

		public int Callback (Action a) => 1;

		public int Bound (int value) => value;

		public int BoundArray (int [] values) => values.Length;

		public static string WithReceiver (Receiver self, int x) => (self == null ? "null" : self.Handle.ToInt64 ().ToString ()) + ":" + x;

		public static int Twice (int x) => 2 * x;
	}

	// What the test's class and selector callbacks hand to managed code.
	public class Token : INativeObject {
		readonly IntPtr handle;
		readonly string kind;

		Token (IntPtr handle, string kind)
		{
			this.handle = handle;
			this.kind = kind;
		}

		public IntPtr Handle => handle;

		public override string ToString () => kind + ":" + handle.ToInt64 ();

		public static Token ForClass (IntPtr handle) => new Token (handle, "class");

		public static Token ForSelector (IntPtr handle) => new Token (handle, "selector");
	}
}

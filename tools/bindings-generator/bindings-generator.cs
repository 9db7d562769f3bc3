// The bindings generator: reads the table of typed message-send wrappers
// (runtime/bindings-table.txt) and the rows of their type tokens
// (runtime/bindings-tokens.def, which bindings.h expands too) and writes,
// into OUT_DIR,
// - bindings-generated.mm: every wrapper, one line over the variant templates
//   of runtime/bindings.h (the hand-written ones excepted);
// - TypedWrappers.cs: the managed [DllImport ("__Internal")] declarations of
//   every name in the table;
// - bindings-names.txt: every name in the table, one a line;
// - simd-tester-generated.mm and TypedWrapperCases.cs: the test cases, one
//   wrapper per token, role (argument, result, ref) and variant, with the
//   native test methods they send to.
//
// Usage: bindings-generator.exe TABLE TOKENS OUT_DIR
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Text;

class TableException : Exception {
	public TableException (string file, int line, string message)
		: base (string.Format ("{0}:{1}: {2}", file, line, message))
	{
	}
}

enum Variant { Plain, Super, Stret, SuperStret }

enum CatchMode { None, UsingMode, Plain }

// One line of the table.
class Signature {
	public int Index;
	public string Prefix;
	public string Result;
	public List<string> Arguments = new List<string> ();
	public bool AllVariants;
	public bool Catches;

	public IEnumerable<Variant> Variants {
		get {
			yield return Variant.Plain;
			yield return Variant.Super;
			if (AllVariants) {
				yield return Variant.Stret;
				yield return Variant.SuperStret;
			}
		}
	}

	public bool HandWritten => Tokens.IsHandWritten (Prefix, Result);

	public CatchMode CatchMode {
		get {
			if (!Catches)
				return CatchMode.None;
			return Result == "float" || Result == "nfloat" ? CatchMode.Plain : CatchMode.UsingMode;
		}
	}

	public string Name (Variant v)
	{
		var name = new StringBuilder ();
		name.Append (Prefix).Append ('_').Append (Result).Append ("_objc_msgSend");
		if (v == Variant.Super || v == Variant.SuperStret)
			name.Append ("Super");
		if (v == Variant.Stret || v == Variant.SuperStret)
			name.Append ("_stret");
		foreach (var a in Arguments)
			name.Append ('_').Append (a.Replace (' ', '_'));
		return name.ToString ();
	}

	// The token class of bindings.h for a token in this signature.
	public string TokenClass (string token)
	{
		if (token.StartsWith ("ref "))
			return "Ref<" + TokenClass (token.Substring (4)) + ">";
		return "tok_" + Tokens.As (Prefix, token);
	}
}

// The rows of bindings-tokens.def: each token's C type (for the test
// methods), its C# type (for the declarations), and the rules by prefix.
static class Tokens {
	static readonly Dictionary<string, string> native = new Dictionary<string, string> ();
	static readonly Dictionary<string, string> managed = new Dictionary<string, string> ();
	static readonly Dictionary<string, string> prefix_tokens = new Dictionary<string, string> ();
	static readonly HashSet<string> hand_written = new HashSet<string> ();
	static readonly HashSet<string> substitutes = new HashSet<string> ();

	public static void Read (string path)
	{
		int number = 0;
		foreach (var raw in File.ReadAllLines (path)) {
			number++;
			string line = raw.Trim ();
			if (line.Length == 0 || line.StartsWith ("//"))
				continue;
			int open = line.IndexOf ('(');
			if (open < 0 || !line.EndsWith (")"))
				throw new TableException (path, number, "expected ROW(FIELDS)");
			string row = line.Substring (0, open);
			string [] f = line.Substring (open + 1, line.Length - open - 2).Split (',').Select (x => x.Trim ()).ToArray ();
			int arity = row == "BINDINGS_HAND_WRITTEN" ? 2 : row == "BINDINGS_CONVERTED" ? 4 : 3;
			if (f.Length != arity)
				throw new TableException (path, number, string.Format ("{0} takes {1} fields", row, arity));
			switch (row) {
			case "BINDINGS_PLAIN":
			case "BINDINGS_LOW_BIT":
			case "BINDINGS_NONE":
				native [f [0]] = f [1];
				managed [f [0]] = f [2];
				break;
			case "BINDINGS_CONVERTED":
				native [f [0]] = f [2];
				managed [f [0]] = f [0]; // a structure of that name
				break;
			case "BINDINGS_PREFIX_TOKEN":
				prefix_tokens [f [0] + " " + f [1]] = f [2];
				substitutes.Add (f [2]);
				break;
			case "BINDINGS_HAND_WRITTEN":
				hand_written.Add (f [0] + " " + f [1]);
				break;
			default:
				throw new TableException (path, number, "unknown row " + row);
			}
		}
		foreach (var target in prefix_tokens.Values) {
			if (!native.ContainsKey (target))
				throw new TableException (path, number, "no row for the token " + target);
		}
	}

	// A token of the table; the tokens that only stand in for another under
	// a prefix are not.
	public static bool IsKnown (string token)
	{
		if (token.StartsWith ("ref "))
			token = token.Substring (4);
		return native.ContainsKey (token) && !substitutes.Contains (token);
	}

	// The token whose conversion `token` takes in the signatures of `prefix`.
	public static string As (string prefix, string token)
	{
		string substitute;
		return prefix_tokens.TryGetValue (prefix + " " + token, out substitute) ? substitute : token;
	}

	public static bool IsHandWritten (string prefix, string result)
	{
		return hand_written.Contains (prefix + " " + result) || hand_written.Contains (prefix + " *");
	}

	public static string Managed (string token)
	{
		return managed [token];
	}

	public static string Native (Signature s, string token)
	{
		if (token.StartsWith ("ref "))
			return Native (s, token.Substring (4)) + " *";
		return native [As (s.Prefix, token)];
	}
}

static class Program {
	static int Main (string [] args)
	{
		if (args.Length != 3) {
			Console.Error.WriteLine ("usage: bindings-generator.exe TABLE TOKENS OUT_DIR");
			return 2;
		}
		try {
			Tokens.Read (args [1]);
			var table = Read (args [0]);
			string out_dir = args [2];
			Directory.CreateDirectory (out_dir);
			int wrappers = table.Sum (s => s.Variants.Count ());
			int generated = table.Where (s => !s.HandWritten).Sum (s => s.Variants.Count ());
			Write (Path.Combine (out_dir, "bindings-generated.mm"), Wrappers (table));
			Write (Path.Combine (out_dir, "TypedWrappers.cs"), Declarations (table));
			Write (Path.Combine (out_dir, "bindings-names.txt"),
				string.Concat (table.SelectMany (s => s.Variants.Select (v => s.Name (v) + "\n"))));
			var cases = TestCases (table);
			Write (Path.Combine (out_dir, "simd-tester-generated.mm"), TesterMethods (table, cases));
			Write (Path.Combine (out_dir, "TypedWrapperCases.cs"), CaseList (cases));
			Console.WriteLine ("bindings: {0} signatures expand to {1} wrappers; {2} generated, {3} written by hand; {4} test cases",
				table.Count, wrappers, generated, wrappers - generated, cases.Count);
			return 0;
		} catch (TableException e) {
			Console.Error.WriteLine ("bindings-generator: {0}", e.Message);
			return 1;
		}
	}

	static List<Signature> Read (string path)
	{
		var table = new List<Signature> ();
		var names = new HashSet<string> ();
		string prefix = null;
		int number = 0;
		foreach (var raw in File.ReadAllLines (path)) {
			number++;
			string line = raw.Trim ();
			if (line.Length == 0 || line.StartsWith ("#"))
				continue;
			if (line.StartsWith ("prefix ")) {
				prefix = line.Substring (7).Trim ();
				continue;
			}
			if (prefix == null)
				throw new TableException (path, number, "a signature before the first prefix line");
			int colon = line.IndexOf (':');
			if (colon < 0)
				throw new TableException (path, number, "expected RESULT: ARGUMENTS");
			var s = new Signature { Index = table.Count, Prefix = prefix, Result = line.Substring (0, colon).Trim () };
			string rest = line.Substring (colon + 1).Trim ();
			for (;;) {
				if (rest.EndsWith ("(s)")) {
					s.AllVariants = true;
					rest = rest.Substring (0, rest.Length - 3).Trim ();
				} else if (rest.EndsWith ("(x)")) {
					s.Catches = true;
					rest = rest.Substring (0, rest.Length - 3).Trim ();
				} else {
					break;
				}
			}
			if (rest != "no arguments")
				s.Arguments.AddRange (rest.Split (',').Select (a => a.Trim ()));
			foreach (var token in s.Arguments.Concat (new [] { s.Result })) {
				if (!Tokens.IsKnown (token) || token == "void" && token != s.Result)
					throw new TableException (path, number, "unknown token '" + token + "'");
			}
			foreach (var v in s.Variants) {
				if (!names.Add (s.Name (v)))
					throw new TableException (path, number, "duplicate wrapper " + s.Name (v));
			}
			table.Add (s);
		}
		return table;
	}

	// Always written, so that the build sees the outputs newer than the table.
	static void Write (string path, string text)
	{
		File.WriteAllText (path, text);
	}

	const string Header = "// Generated by tools/bindings-generator from runtime/bindings-table.txt and bindings-tokens.def; do not edit.\n";

	static string Wrappers (List<Signature> table)
	{
		var o = new StringBuilder (Header);
		o.Append ("#import <Foundation/Foundation.h>\n\n#include \"bindings.h\"\n\nusing namespace bindings;\n\n");
		foreach (var s in table.Where (s => !s.HandWritten)) {
			string tokens = string.Concat (new [] { s.TokenClass (s.Result) }.Concat (s.Arguments.Select (s.TokenClass)).Select ((t, i) => (i == 0 ? "" : ", ") + t));
			string catchMode = "Catch::" + (s.CatchMode == CatchMode.None ? "none" : s.CatchMode == CatchMode.UsingMode ? "using_mode" : "plain");
			var parameters = new StringBuilder ();
			var names = new StringBuilder ();
			for (int i = 0; i < s.Arguments.Count; i++) {
				parameters.AppendFormat (", managed_param<{0}> a{1}", s.TokenClass (s.Arguments [i]), i + 1);
				names.AppendFormat (", a{0}", i + 1);
			}
			string result = "managed_result<" + s.TokenClass (s.Result) + ">";
			foreach (var v in s.Variants) {
				switch (v) {
				case Variant.Plain:
					o.AppendFormat ("BREVANE_API {0} {1}(id self, SEL sel{2}) {{ return send_plain<{3}, {4}>(self, sel{5}); }}\n",
						result, s.Name (v), parameters, catchMode, tokens, names);
					break;
				case Variant.Super:
					o.AppendFormat ("BREVANE_API {0} {1}(struct objc_super *super, SEL sel{2}) {{ return send_super<{3}, {4}>(super, sel{5}); }}\n",
						result, s.Name (v), parameters, catchMode, tokens, names);
					break;
				case Variant.Stret:
					o.AppendFormat ("BREVANE_API void {1}({0} *result, id self, SEL sel{2}) {{ send_plain_stret<{3}, {4}>(result, self, sel{5}); }}\n",
						result, s.Name (v), parameters, catchMode, tokens, names);
					break;
				case Variant.SuperStret:
					o.AppendFormat ("BREVANE_API void {1}({0} *result, struct objc_super *super, SEL sel{2}) {{ send_super_stret<{3}, {4}>(result, super, sel{5}); }}\n",
						result, s.Name (v), parameters, catchMode, tokens, names);
					break;
				}
			}
		}
		return o.ToString ();
	}

	static string ManagedParameter (string token, int index)
	{
		if (token.StartsWith ("ref "))
			return "ref " + ManagedParameter (token.Substring (4), index);
		if (token == "bool")
			return "[MarshalAs (UnmanagedType.I1)] bool a" + index;
		return Tokens.Managed (token) + " a" + index;
	}

	static string Declarations (List<Signature> table)
	{
		var o = new StringBuilder (Header);
		o.Append ("using System;\nusing System.Runtime.InteropServices;\n\n");
		o.Append ("// The typed message-send wrappers, declared as managed code calls them.\n");
		o.Append ("static partial class TypedWrappers {\n");
		foreach (var s in table) {
			foreach (var v in s.Variants) {
				bool stret = v == Variant.Stret || v == Variant.SuperStret;
				bool super = v == Variant.Super || v == Variant.SuperStret;
				var p = new List<string> ();
				if (stret)
					p.Add ("out " + Tokens.Managed (s.Result) + " result");
				p.Add (super ? "ref ObjCSuper super" : "IntPtr receiver");
				p.Add ("IntPtr selector");
				p.AddRange (s.Arguments.Select ((a, i) => ManagedParameter (a, i + 1)));
				o.Append ("\t[DllImport (\"__Internal\")]\n");
				if (!stret && s.Result == "bool")
					o.Append ("\t[return: MarshalAs (UnmanagedType.I1)]\n");
				o.AppendFormat ("\tpublic static extern {0} {1} ({2});\n\n", stret ? "void" : Tokens.Managed (s.Result),
					s.Name (v), string.Join (", ", p));
			}
		}
		o.Append ("}\n");
		return o.ToString ();
	}

	// A test case: one wrapper of a signature.
	class Case {
		public Signature Signature;
		public Variant Variant;
	}

	// One wrapper for each token in each role (argument, result, ref
	// argument) and each variant, one for each exception boundary and
	// variant, and every hand-written wrapper.
	static List<Case> TestCases (List<Signature> table)
	{
		var covered = new HashSet<string> ();
		var cases = new List<Case> ();
		foreach (var s in table) {
			foreach (var v in s.Variants) {
				var keys = new List<string> ();
				keys.Add ("result " + s.TokenClass (s.Result));
				keys.AddRange (s.Arguments.Select (a => "argument " + s.TokenClass (a)));
				keys.Add ("catch " + s.CatchMode);
				bool wanted = s.HandWritten;
				foreach (var key in keys)
					wanted |= covered.Add (key + " " + v);
				if (wanted)
					cases.Add (new Case { Signature = s, Variant = v });
			}
		}
		return cases;
	}

	static string Selector (Signature s)
	{
		return "t" + s.Index + new string (':', s.Arguments.Count);
	}

	// The native methods the cases send to, in the test class and its
	// subclass (marker 1 and 2, so a test sees which implementation ran).
	static string TesterMethods (List<Signature> table, List<Case> cases)
	{
		var o = new StringBuilder (Header);
		o.Append ("#include \"simd-tester.h\"\n\n");
		var signatures = cases.Select (c => c.Signature).Distinct ().OrderBy (s => s.Index).ToList ();
		foreach (var cls in new [] { "SimdTester", "SimdTesterSub" }) {
			o.AppendFormat ("@interface {0} (Generated)\n@end\n\n@implementation {0} (Generated)\n", cls);
			foreach (var s in signatures) {
				string result = Tokens.Native (s, s.Result);
				o.AppendFormat ("- ({0})t{1}", result, s.Index);
				for (int i = 0; i < s.Arguments.Count; i++)
					o.AppendFormat (":({0})a{1} ", Tokens.Native (s, s.Arguments [i]), i + 1);
				o.Append ("\n{\n");
				o.AppendFormat ("  simdtest_begin({0});\n", cls == "SimdTester" ? 1 : 2);
				for (int i = 0; i < s.Arguments.Count; i++)
					o.AppendFormat (s.Arguments [i].StartsWith ("ref ") ? "  simdtest_record(*a{0});\n" : "  simdtest_record(a{0});\n", i + 1);
				for (int i = 0; i < s.Arguments.Count; i++) {
					if (s.Arguments [i].StartsWith ("ref "))
						o.AppendFormat ("  simdtest_mutate(a{0});\n", i + 1);
				}
				if (result != "void")
					o.AppendFormat ("  return simdtest_result<{0}>();\n", result);
				o.Append ("}\n");
			}
			o.Append ("@end\n\n");
		}
		return o.ToString ();
	}

	// A direct call of the case's wrapper with its arguments taken from an
	// object array (receiver or super record, selector, then the arguments;
	// the result first for _stret); ref and out values are stored back.
	static string Call (Case c)
	{
		var s = c.Signature;
		bool stret = c.Variant == Variant.Stret || c.Variant == Variant.SuperStret;
		bool super = c.Variant == Variant.Super || c.Variant == Variant.SuperStret;
		int first = stret ? 1 : 0;
		var o = new StringBuilder ("a => { ");
		var p = new List<string> ();
		var back = new StringBuilder ();
		if (stret) {
			o.AppendFormat ("{0} r; ", Tokens.Managed (s.Result));
			p.Add ("out r");
			back.Append ("a [0] = r; ");
		}
		if (super) {
			o.AppendFormat ("var sup = (ObjCSuper) a [{0}]; ", first);
			p.Add ("ref sup");
		} else {
			p.Add (string.Format ("(IntPtr) a [{0}]", first));
		}
		p.Add (string.Format ("(IntPtr) a [{0}]", first + 1));
		for (int i = 0; i < s.Arguments.Count; i++) {
			string token = s.Arguments [i];
			int slot = first + 2 + i;
			if (token.StartsWith ("ref ")) {
				o.AppendFormat ("var v{0} = ({1}) a [{2}]; ", i, Tokens.Managed (token.Substring (4)), slot);
				p.Add ("ref v" + i);
				back.AppendFormat ("a [{0}] = v{1}; ", slot, i);
			} else {
				p.Add (string.Format ("({0}) a [{1}]", Tokens.Managed (token), slot));
			}
		}
		string call = string.Format ("TypedWrappers.{0} ({1})", s.Name (c.Variant), string.Join (", ", p));
		if (stret || s.Result == "void")
			o.AppendFormat ("{0}; {1}return null; }}", call, back);
		else
			o.AppendFormat ("object result = {0}; {1}return result; }}", call, back);
		return o.ToString ();
	}

	static string CaseList (List<Case> cases)
	{
		var o = new StringBuilder (Header);
		o.Append ("using System;\n\n");
		o.Append ("// The test cases: wrapper name, selector of the native test method, and\n");
		o.Append ("// the tokens of the signature (result first), as the table writes them;\n");
		o.Append ("// and for each a direct call of the wrapper.\n");
		o.Append ("static partial class TypedWrapperCases {\n\tpublic static readonly string [][] All = {\n");
		foreach (var c in cases) {
			var s = c.Signature;
			o.AppendFormat ("\t\tnew [] {{ \"{0}\", \"{1}\", \"{2}\"{3} }},\n", s.Name (c.Variant), Selector (s), s.Result,
				string.Concat (s.Arguments.Select (a => ", \"" + a + "\"")));
		}
		o.Append ("\t};\n\n\tpublic static readonly Func<object [], object> [] Calls = {\n");
		foreach (var c in cases)
			o.AppendFormat ("\t\t{0},\n", Call (c));
		o.Append ("\t};\n}\n");
		return o.ToString ();
	}
}

// Prints the framework assemblies that the given assemblies reference,
// transitively, as paths in the system's class library: what an app bundle
// must carry, since the "mobile" runtime does not serve them from the GAC.
// Usage: assembly-refs.exe FRAMEWORK_DIR ASSEMBLY...
//    or: assembly-refs.exe --direct ASSEMBLY...
// The second form prints, for each assembly, one line: its file name and the
// names of the assemblies it references directly (what its AOT image is
// bound to).
using System;
using System.Collections.Generic;
using System.IO;
using System.Reflection;

static class AssemblyRefs {
	static int Main (string [] args)
	{
		if (args.Length < 2) {
			Console.Error.WriteLine ("usage: assembly-refs.exe FRAMEWORK_DIR ASSEMBLY...");
			return 2;
		}
		if (args [0] == "--direct")
			return PrintDirect (args);
		string framework = args [0];
		var given = new HashSet<string> (StringComparer.Ordinal);
		var seen = new HashSet<string> (StringComparer.Ordinal);
		var work = new Queue<string> ();
		for (int i = 1; i < args.Length; i++) {
			given.Add (Path.GetFileNameWithoutExtension (args [i]));
			work.Enqueue (args [i]);
		}
		seen.Add ("mscorlib"); // every bundle carries it already
		while (work.Count > 0) {
			string path = work.Dequeue ();
			AssemblyName [] refs;
			try {
				refs = Assembly.ReflectionOnlyLoadFrom (path).GetReferencedAssemblies ();
			} catch (Exception e) {
				Console.Error.WriteLine ("assembly-refs: cannot read {0}: {1}", path, e.Message);
				return 1;
			}
			foreach (var r in refs) {
				if (given.Contains (r.Name) || !seen.Add (r.Name))
					continue;
				string found = Find (framework, r.Name);
				if (found == null) {
					Console.Error.WriteLine ("{0} references the assembly {1}, which is neither on the command line nor a framework assembly in {2}",
						Path.GetFileName (path), r.Name, framework);
					return 1;
				}
				Console.WriteLine (found);
				work.Enqueue (found);
			}
		}
		return 0;
	}

	static int PrintDirect (string [] args)
	{
		for (int i = 1; i < args.Length; i++) {
			var line = new List<string> { Path.GetFileName (args [i]) };
			try {
				foreach (var r in Assembly.ReflectionOnlyLoadFrom (args [i]).GetReferencedAssemblies ())
					line.Add (r.Name);
			} catch (Exception e) {
				Console.Error.WriteLine ("assembly-refs: cannot read {0}: {1}", args [i], e.Message);
				return 1;
			}
			Console.WriteLine (string.Join (" ", line));
		}
		return 0;
	}

	static string Find (string framework, string name)
	{
		foreach (var dir in new [] { framework, Path.Combine (framework, "Facades") }) {
			string p = Path.Combine (dir, name + ".dll");
			if (File.Exists (p))
				return p;
		}
		return null;
	}
}

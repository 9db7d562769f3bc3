// A short report of a log-profiler file: what was compiled, allocated and
// called, and the collections.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using Mono.Profiler.Log;

namespace BrevaneIde {

static class ProfileReport {
	// The host writes the profile into the app's Documents folder.
	public static string Find (string name)
	{
		// Foundation takes the home folder from the user database, not from HOME.
		var homes = new List<string> { new Mono.Unix.UnixUserInfo (Mono.Unix.UnixEnvironment.RealUserId).HomeDirectory };
		string variable = Environment.GetEnvironmentVariable ("HOME");
		if (!string.IsNullOrEmpty (variable))
			homes.Add (variable);
		foreach (string folder in homes.SelectMany (home => new [] { Path.Combine (home, "Documents"), Path.Combine (home, "GNUstep", "Documents") })) {
			string path = Path.Combine (folder, name);
			if (File.Exists (path))
				return path;
		}
		return null;
	}

	sealed class Counter : LogEventVisitor {
		public readonly Dictionary<long, string> Classes = new Dictionary<long, string> ();
		public readonly Dictionary<long, string> Methods = new Dictionary<long, string> ();
		public readonly Dictionary<long, long> AllocatedBytes = new Dictionary<long, long> ();
		public readonly Dictionary<long, long> AllocatedCount = new Dictionary<long, long> ();
		public readonly Dictionary<long, long> Calls = new Dictionary<long, long> ();
		public long Collections, Exceptions, Jitted;

		public override void Visit (ClassLoadEvent ev) { Classes [ev.ClassPointer] = ev.Name; }
		public override void Visit (VTableLoadEvent ev) { }
		public override void Visit (JitEvent ev) { Jitted++; Methods [ev.MethodPointer] = ev.Name; }
		public override void Visit (GCEvent ev) { if (ev.Type == LogGCEvent.Begin) Collections++; }
		public override void Visit (ThrowEvent ev) { Exceptions++; }
		public override void Visit (EnterEvent ev)
		{
			long n;
			Calls.TryGetValue (ev.MethodPointer, out n);
			Calls [ev.MethodPointer] = n + 1;
		}
		public override void Visit (AllocationEvent ev)
		{
			long n;
			AllocatedBytes.TryGetValue (ev.VTablePointer, out n);
			AllocatedBytes [ev.VTablePointer] = n + ev.ObjectSize;
			AllocatedCount.TryGetValue (ev.VTablePointer, out n);
			AllocatedCount [ev.VTablePointer] = n + 1;
		}
	}

	public static void Print (string path, TextWriter output)
	{
		var counter = new Counter ();
		var vtables = new VTableNames ();
		using (var stream = new LogStream (File.OpenRead (path))) {
			var processor = new LogProcessor (stream, new Both (counter, vtables), null);
			processor.Process ();
		}
		output.WriteLine ("methods compiled: " + counter.Jitted);
		output.WriteLine ("collections: " + counter.Collections);
		output.WriteLine ("exceptions thrown: " + counter.Exceptions);
		if (counter.AllocatedBytes.Count > 0) {
			output.WriteLine ("allocations (bytes, objects, type):");
			foreach (var pair in counter.AllocatedBytes.OrderByDescending (p => p.Value).Take (10)) {
				string type;
				long klass;
				type = vtables.Classes.TryGetValue (pair.Key, out klass) && counter.Classes.TryGetValue (klass, out type) ? type : "0x" + pair.Key.ToString ("x");
				output.WriteLine ("  " + pair.Value + " " + counter.AllocatedCount [pair.Key] + " " + type);
			}
		}
		if (counter.Calls.Count > 0) {
			output.WriteLine ("calls (count, method):");
			foreach (var pair in counter.Calls.OrderByDescending (p => p.Value).Take (10)) {
				string method;
				if (!counter.Methods.TryGetValue (pair.Key, out method))
					method = "0x" + pair.Key.ToString ("x");
				output.WriteLine ("  " + pair.Value + " " + method);
			}
		}
	}

	sealed class VTableNames : LogEventVisitor {
		public readonly Dictionary<long, long> Classes = new Dictionary<long, long> ();
		public override void Visit (VTableLoadEvent ev) { Classes [ev.VTablePointer] = ev.ClassPointer; }
	}

	// Both visitors see every event.
	sealed class Both : LogEventVisitor {
		readonly Counter counter;
		readonly VTableNames vtables;
		public Both (Counter counter, VTableNames vtables) { this.counter = counter; this.vtables = vtables; }
		public override void Visit (ClassLoadEvent ev) => counter.Visit (ev);
		public override void Visit (VTableLoadEvent ev) => vtables.Visit (ev);
		public override void Visit (JitEvent ev) => counter.Visit (ev);
		public override void Visit (GCEvent ev) => counter.Visit (ev);
		public override void Visit (ThrowEvent ev) => counter.Visit (ev);
		public override void Visit (EnterEvent ev) => counter.Visit (ev);
		public override void Visit (AllocationEvent ev) => counter.Visit (ev);
	}
}

}

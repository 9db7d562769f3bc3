// The interactive debugger: a soft-debugger session over the connection the
// app designated, driven by commands read a line at a time (from a terminal
// or a script on a pipe).
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Text;
using Mono.Debugger.Soft;

namespace BrevaneIde {

// The soft debugger's wire protocol over any stream.
sealed class StreamConnection : Connection {
	readonly Stream stream;

	public StreamConnection (Stream stream) { this.stream = stream; }

	protected override int TransportSend (byte[] buf, int buf_offset, int len)
	{
		stream.Write (buf, buf_offset, len);
		stream.Flush ();
		return len;
	}

	protected override int TransportReceive (byte[] buf, int buf_offset, int len)
	{
		try {
			return stream.Read (buf, buf_offset, len);
		} catch (IOException) {
			return 0;
		} catch (ObjectDisposedException) {
			return 0;
		}
	}

	protected override void TransportSetTimeouts (int send_timeout, int receive_timeout) { }

	protected override void TransportClose () { stream.Close (); }

	protected override void TransportShutdown () { stream.Close (); }
}

sealed class Breakpoint {
	public int Number;
	public string Where; // as the user wrote it
	public string File;   // for FILE:LINE
	public int Line;
	public string Type;   // for Type.Method
	public string Method;
	public readonly List<BreakpointEventRequest> Requests = new List<BreakpointEventRequest> ();
	public readonly HashSet<MethodMirror> BoundMethods = new HashSet<MethodMirror> ();
	public bool Deleted;

	public override string ToString ()
	{
		return Number + ": " + Where + (Requests.Count == 0 ? " (pending)" : " (" + Requests.Count + " location" + (Requests.Count == 1 ? "" : "s") + ")");
	}
}

sealed class DebugSession {
	readonly VirtualMachine vm;
	readonly TextReader input;
	readonly TextWriter output;
	readonly bool interactive;
	readonly List<Breakpoint> breakpoints = new List<Breakpoint> ();
	readonly List<string> catches = new List<string> ();
	readonly List<ExceptionEventRequest> catchRequests = new List<ExceptionEventRequest> ();
	readonly List<TypeMirror> loadedTypes = new List<TypeMirror> ();
		TypeLoadEventRequest typeLoads;
	ThreadMirror thread;
	int frameIndex;
	StepEventRequest step;
	BreakpointEventRequest finishBreakpoint;
	ThreadMirror finishThread;
	int nextNumber = 1;
	public int? ExitCode;
	public bool Detached, Killed;

	public DebugSession (VirtualMachine vm, TextReader input, TextWriter output, bool interactive)
	{
		this.vm = vm;
		this.input = input;
		this.output = output;
		this.interactive = interactive;
	}

	public void AddBreakpoint (string where) { Break (where); }

	static DebugSession ()
	{
		// Frames show where native code called managed code.
		ThreadMirror.NativeTransitions = true;
	}

	// Runs until the VM dies or the user detaches or kills it.
	public void Run ()
	{
		typeLoads = vm.CreateTypeLoadRequest ();
		typeLoads.Enable ();
		bool stopped = false;
		for (;;) {
			if (stopped) {
				if (!Prompt ())
					return;
				stopped = false;
				if (!Resume ())
					return;
			}
			EventSet set;
			try {
				set = vm.GetNextEventSet ();
			} catch (VMDisconnectedException) {
				Say ("the app disconnected");
				return;
			}
			bool resume = true;
			foreach (Event e in set.Events) {
				if (e is VMStartEvent start) {
					thread = start.Thread;
					Say ("app started; the program is stopped before Main");
					stopped = true;
					resume = false;
				} else if (e is TypeLoadEvent typeLoad) {
					loadedTypes.Add (typeLoad.Type);
					foreach (Breakpoint b in breakpoints)
						if (!b.Deleted)
							Bind (b, typeLoad.Type);
					foreach (string name in catches.ToList ())
						if (typeLoad.Type.FullName == name)
							CatchType (typeLoad.Type);
				} else if (e is BreakpointEvent hit) {
					if (stopped)
						continue;
					if (finishBreakpoint != null && hit.Request == finishBreakpoint) {
						if (hit.Thread != finishThread)
							continue;
						EndStep ();
						Stop (hit.Thread, null);
						stopped = true;
						resume = false;
						continue;
					}
					Breakpoint which = breakpoints.FirstOrDefault (b => b.Requests.Contains (hit.Request));
					EndStep ();
					Stop (hit.Thread, "breakpoint " + (which != null ? which.Number.ToString () : "?"));
					stopped = true;
					resume = false;
				} else if (e is StepEvent stepped) {
					if (stopped)
						continue;
					EndStep ();
					Stop (stepped.Thread, null);
					stopped = true;
					resume = false;
				} else if (e is ExceptionEvent thrown) {
					if (stopped)
						continue;
					EndStep ();
					Say ("exception " + thrown.Exception.Type.FullName + ": " + Message (thrown.Thread, thrown.Exception));
					Stop (thrown.Thread, "caught");
					stopped = true;
					resume = false;
				} else if (e is VMDeathEvent death) {
					ExitCode = death.ExitCode;
					foreach (Breakpoint b in breakpoints)
						if (!b.Deleted && b.Requests.Count == 0)
							Say ("breakpoint " + b.Number + " at " + b.Where + " never bound: " + (b.File != null ? "no code was loaded at that line" : "no such method was loaded"));
					Say ("app exited with code " + death.ExitCode);
					resume = false;
				} else if (e is VMDisconnectEvent) {
					return;
				}
			}
			if (resume && !stopped && !Resume ())
				return;
		}
	}

	bool Resume ()
	{
		try {
			vm.Resume ();
		} catch (VMNotSuspendedException) {
		} catch (VMDisconnectedException) {
			return false;
		}
		return true;
	}

	void Say (string line)
	{
		output.WriteLine (line);
		output.Flush ();
	}

	// FILE:LINE or Type.Method (the type by its full or its short name).
	void Break (string where)
	{
		var b = new Breakpoint { Number = nextNumber++, Where = where };
		int colon = where.LastIndexOf (':');
		int line;
		if (colon > 0 && int.TryParse (where.Substring (colon + 1), out line)) {
			b.File = where.Substring (0, colon);
			b.Line = line;
		} else {
			int dot = where.LastIndexOf ('.');
			if (dot <= 0 || dot == where.Length - 1) {
				Say ("a breakpoint is FILE:LINE or Type.Method: " + where);
				nextNumber--;
				return;
			}
			b.Type = where.Substring (0, dot);
			b.Method = where.Substring (dot + 1);
		}
		breakpoints.Add (b);
		foreach (TypeMirror type in loadedTypes)
			Bind (b, type);
		Say ("breakpoint " + b);
	}

	void Bind (Breakpoint b, TypeMirror type)
	{
		if (b.Type != null) {
			if (type.FullName != b.Type && type.Name != b.Type)
				return;
			foreach (MethodMirror method in type.GetMethods ()) {
				if (method.Name != b.Method || !b.BoundMethods.Add (method))
					continue;
				IList<Location> locations = method.Locations;
				long offset = locations.Count > 0 ? locations [0].ILOffset : 0;
				b.Requests.Add (vm.SetBreakpoint (method, offset));
			}
			return;
		}
		string wanted = Path.GetFileName (b.File);
		foreach (MethodMirror method in type.GetMethods ()) {
			IList<Location> locations = method.Locations;
			var here = locations.Where (l => l.SourceFile != null && Path.GetFileName (l.SourceFile) == wanted && l.LineNumber > 0 && l.LineNumber != 0xfeefee).ToList ();
			if (here.Count == 0 || b.BoundMethods.Contains (method))
				continue;
			int first = here.Min (l => l.LineNumber), last = here.Max (l => l.LineNumber);
			if (b.Line < first || b.Line > last)
				continue;
			Location exact = here.FirstOrDefault (l => l.LineNumber == b.Line);
			if (exact == null) {
				exact = here.Where (l => l.LineNumber > b.Line).OrderBy (l => l.LineNumber).First ();
				Say ("line " + b.Line + " of " + wanted + " has no code; breakpoint " + b.Number + " moved to line " + exact.LineNumber);
			}
			b.BoundMethods.Add (method);
			b.Requests.Add (vm.SetBreakpoint (method, exact.ILOffset));
		}
	}

	void Stop (ThreadMirror at, string why)
	{
		thread = at;
		frameIndex = 0;
		StackFrame[] frames = at.GetFrames ();
		if (frames.Length == 0) {
			Say ((why ?? "stopped") + " in native code");
			return;
		}
		Say ((why != null ? why + ": " : "") + "stopped in " + Describe (frames [0]));
	}

	static string Describe (StackFrame frame)
	{
		if (frame.IsNativeTransition)
			return "[native code]";
		string place = frame.FileName != null && frame.LineNumber > 0 ? " at " + Path.GetFileName (frame.FileName) + ":" + frame.LineNumber : "";
		return frame.Method.DeclaringType.FullName + "." + frame.Method.Name + place;
	}

	void EndStep ()
	{
		if (step != null) {
			step.Disable ();
			step = null;
		}
		if (finishBreakpoint != null) {
			finishBreakpoint.Disable ();
			finishBreakpoint = null;
			finishThread = null;
		}
	}

	// Reads commands while the program is stopped; false ends the session.
	bool Prompt ()
	{
		for (;;) {
			if (interactive) {
				output.Write ("(brevane) ");
				output.Flush ();
			}
			string line = input.ReadLine ();
			if (line == null)
				line = "kill";
			line = line.Trim ();
			if (line.Length == 0 || line.StartsWith ("#", StringComparison.Ordinal))
				continue;
			if (!interactive)
				Say ("> " + line);
			int space = line.IndexOf (' ');
			string command = space < 0 ? line : line.Substring (0, space);
			string rest = space < 0 ? "" : line.Substring (space + 1).Trim ();
			try {
				switch (command) {
				case "c": case "continue": case "run":
					return true;
				case "s": case "step":
					return Step (StepDepth.Into);
				case "n": case "next":
					return Step (StepDepth.Over);
				case "finish": case "out":
					return Finish ();
				case "b": case "break":
					Break (rest);
					break;
				case "delete":
					Delete (rest);
					break;
				case "breakpoints": case "info":
					if (breakpoints.All (b => b.Deleted))
						Say ("no breakpoints");
					foreach (Breakpoint b in breakpoints.Where (b => !b.Deleted))
						Say (b.ToString ());
					break;
				case "bt": case "backtrace":
					Backtrace ();
					break;
				case "frame": case "f":
					SelectFrame (rest);
					break;
				case "locals":
					Locals (false);
					break;
				case "args":
					Locals (true);
					break;
				case "p": case "print":
					Print (rest);
					break;
				case "threads":
					Threads ();
					break;
				case "catch":
					Catch (rest);
					break;
				case "detach":
					EndStep ();
					vm.Detach ();
					Detached = true;
					Say ("detached; the app runs on");
					return false;
				case "kill": case "quit": case "q":
					Killed = true;
					try {
						vm.Exit (1);
					} catch (VMDisconnectedException) {
					}
					Say ("killed the app");
					return false;
				case "help":
					Help ();
					break;
				default:
					Say ("unknown command '" + command + "' (help lists them)");
					break;
				}
			} catch (InvalidStackFrameException) {
				Say ("the program is not stopped in managed code");
			} catch (AbsentInformationException) {
				Say ("no symbols for this method: compile with `mcs -debug` and bundle the symbol files");
			} catch (CommandException e) {
				Say ("the debugger refused: " + e.Message);
			} catch (EvaluationException e) {
				Say (e.Message);
			}
		}
	}

	void Help ()
	{
		Say ("continue (c), step (s), next (n), finish, break FILE:LINE | Type.Method (b), delete N, breakpoints,");
		Say ("backtrace (bt), frame N, locals, args, print EXPR (p), threads, catch [TYPE | objc | all], detach, kill");
	}

	bool Step (StepDepth depth)
	{
		if (thread == null || thread.GetFrames ().Length == 0) {
			Say ("no managed frame to step from");
			return false;
		}
		EndStep ();
		step = vm.CreateStepRequest (thread);
		step.Depth = depth;
		step.Size = StepSize.Line;
		step.Enable ();
		return true;
	}

	// Out of the current method. When native code called it (a native
	// message to an exported method), the soft debugger's step out does not
	// know the managed caller beyond the native frames and stops wherever
	// managed code runs next; the caller's next line is a breakpoint instead.
	bool Finish ()
	{
		if (thread == null)
			return true;
		StackFrame[] frames = thread.GetFrames ();
		int caller = Math.Min (frameIndex, frames.Length) + 1;
		bool throughNative = false;
		while (caller < frames.Length && frames [caller].IsNativeTransition) {
			throughNative = true;
			caller++;
		}
		if (!throughNative)
			return Step (StepDepth.Out);
		if (caller >= frames.Length) {
			Say ("finish: native code called " + frames [0].Method.Name + " and no managed code called that; running on");
			return true;
		}
		StackFrame frame = frames [caller];
		Location next = frame.Method.Locations.Where (l => l.ILOffset > frame.ILOffset && l.LineNumber > 0 && l.LineNumber != 0xfeefee).OrderBy (l => l.ILOffset).FirstOrDefault ();
		if (next == null)
			return Step (StepDepth.Out);
		EndStep ();
		finishBreakpoint = vm.SetBreakpoint (frame.Method, next.ILOffset);
		finishThread = thread;
		return true;
	}

	void Delete (string rest)
	{
		int number;
		Breakpoint b = int.TryParse (rest, out number) ? breakpoints.FirstOrDefault (x => x.Number == number && !x.Deleted) : null;
		if (b == null) {
			Say ("no breakpoint " + rest);
			return;
		}
		foreach (BreakpointEventRequest request in b.Requests)
			request.Disable ();
		b.Deleted = true;
		Say ("deleted breakpoint " + b.Number);
	}

	StackFrame[] Frames ()
	{
		if (thread == null)
			throw new EvaluationException ("the program is not stopped");
		return thread.GetFrames ();
	}

	StackFrame Frame ()
	{
		StackFrame[] frames = Frames ();
		if (frames.Length == 0)
			throw new EvaluationException ("the program is not stopped in managed code");
		return frames [Math.Min (frameIndex, frames.Length - 1)];
	}

	void Backtrace ()
	{
		StackFrame[] frames = Frames ();
		for (int i = 0; i < frames.Length; i++)
			Say ((i == frameIndex ? "* " : "  ") + "#" + i + " " + Describe (frames [i]));
	}

	void SelectFrame (string rest)
	{
		int index;
		StackFrame[] frames = Frames ();
		if (!int.TryParse (rest, out index) || index < 0 || index >= frames.Length) {
			Say ("frames are 0 to " + (frames.Length - 1));
			return;
		}
		frameIndex = index;
		Say ("#" + index + " " + Describe (frames [index]));
	}

	void Locals (bool arguments)
	{
		StackFrame frame = Frame ();
		var evaluator = new Evaluator (vm, thread, frame, Quietly);
		if (arguments) {
			ParameterInfoMirror[] parameters = frame.Method.GetParameters ();
			if (parameters.Length == 0)
				Say ("no arguments");
			foreach (ParameterInfoMirror parameter in parameters)
				Say (parameter.Name + " = " + evaluator.Show (frame.GetValue (parameter)));
			return;
		}
		LocalVariable[] locals = frame.Method.GetLocals ().Where (l => !l.IsArg && !string.IsNullOrEmpty (l.Name)).ToArray ();
		if (locals.Length == 0)
			Say ("no locals");
		foreach (LocalVariable local in locals)
			Say (local.Name + " = " + evaluator.Show (frame.GetValue (local)));
	}

	void Print (string expression)
	{
		if (expression.Length == 0) {
			Say ("print what?");
			return;
		}
		StackFrame frame = Frame ();
		var evaluator = new Evaluator (vm, thread, frame, Quietly);
		Say (expression + " = " + evaluator.Show (evaluator.Evaluate (expression)));
	}

	void Threads ()
	{
		foreach (ThreadMirror t in vm.GetThreads ()) {
			StackFrame[] frames = t.GetFrames ();
			string name = string.IsNullOrEmpty (t.Name) ? "(unnamed)" : t.Name;
			Say ((t == thread ? "* " : "  ") + t.TID + " " + name + (frames.Length > 0 ? " in " + Describe (frames [0]) : " in native code"));
		}
	}

	void Catch (string what)
	{
		if (what == "" || what == "all") {
			ExceptionEventRequest request = vm.CreateExceptionRequest (null, true, true);
			request.Enable ();
			catchRequests.Add (request);
			Say ("catching every managed exception");
			return;
		}
		string name = what == "objc" ? "ObjCRuntime.ObjCException" : what;
		TypeMirror type = loadedTypes.FirstOrDefault (t => t.FullName == name);
		if (type == null) {
			IList<TypeMirror> found = vm.GetTypes (name, false);
			type = found.Count > 0 ? found [0] : null;
		}
		if (type != null)
			CatchType (type);
		else {
			catches.Add (name);
			Say ("catching " + name + " once it is loaded");
		}
	}

	void CatchType (TypeMirror type)
	{
		catches.Remove (type.FullName);
		ExceptionEventRequest request = vm.CreateExceptionRequest (type, true, true);
		request.Enable ();
		catchRequests.Add (request);
		Say ("catching " + type.FullName);
	}

	// Code the app runs for the debugger loads types, and a load event would
	// stop the app until the debugger resumes it, which it cannot do while it
	// waits for the result; the loads are not watched meanwhile.
	T Quietly<T> (Func<T> run)
	{
		typeLoads.Disable ();
		try {
			return run ();
		} finally {
			typeLoads.Enable ();
		}
	}

	string Message (ThreadMirror at, ObjectMirror exception)
	{
		try {
			MethodMirror getter = Evaluator.FindProperty (exception.Type, "Message")?.GetGetMethod ();
			if (getter != null) {
				var message = Quietly (() => exception.InvokeMethod (at, getter, new Value [0], InvokeOptions.DisableBreakpoints)) as StringMirror;
				if (message != null)
					return message.Value;
			}
		} catch (Exception) {
		}
		return "(no message)";
	}
}

}

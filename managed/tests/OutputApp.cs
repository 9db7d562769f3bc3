// An app that hands its output to the IDE itself through the launcher's
// output-only entry points: "listen PORT" waits for the IDE on the port,
// "connect PORT" connects to the IDE there. What it prints afterwards goes
// to the IDE; its exit code says whether the entry point succeeded.
using System;
using System.Runtime.InteropServices;
using Foundation;
using ObjCRuntime;

static class OutputApp {
	[DllImport ("__Internal")]
	static extern int tessarine_debug_listen (int debugPort, int outputPort);

	[DllImport ("__Internal")]
	static extern int tessarine_debug_connect (IntPtr hosts, int debugPort, int outputPort);

	static int Main (string[] args)
	{
		int port = int.Parse (args [1]);
		int status;
		if (args [0] == "listen") {
			status = tessarine_debug_listen (0, port);
		} else {
			var host = new NSString ("127.0.0.1");
			IntPtr hosts = Messaging.IntPtr_objc_msgSend_IntPtr (Class.GetHandle ("NSArray"), Selector.GetHandle ("arrayWithObject:"), host.Handle);
			status = tessarine_debug_connect (hosts, 0, port);
		}
		Console.WriteLine ("output app writes to the IDE");
		Console.Error.WriteLine ("output app's errors too");
		return status == 0 ? 7 : 20 + status;
	}
}

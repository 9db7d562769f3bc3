// Environment.Exit called from code running in a second application domain.
using System;

class ExitInAppDomain {
	static int Main ()
	{
		var domain = AppDomain.CreateDomain ("peer-exit");
		domain.DoCallBack (() => Environment.Exit (14));
		return 1;
	}
}

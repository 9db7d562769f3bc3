// Code run in a second application domain, data passed back across it, and
// the domain unloaded; then collections in the root domain.
using System;

class AppDomains : MarshalByRefObject {
	public int Twice (int value) { return value * 2; }

	public string DomainName () { return AppDomain.CurrentDomain.FriendlyName; }

	static int Main ()
	{
		var domain = AppDomain.CreateDomain ("peer-child");
		var remote = (AppDomains) domain.CreateInstanceAndUnwrap (typeof (AppDomains).Assembly.FullName, typeof (AppDomains).FullName);
		if (remote.Twice (21) != 42)
			return 1;
		if (remote.DomainName () != "peer-child")
			return 2;
		domain.SetData ("key", "value");
		if ((string) domain.GetData ("key") != "value")
			return 3;
		domain.DoCallBack (() => AppDomain.CurrentDomain.SetData ("ran", true));
		if (!(bool) domain.GetData ("ran"))
			return 4;
		AppDomain.Unload (domain);
		try {
			remote.Twice (1);
			return 5;
		} catch (AppDomainUnloadedException) {
		}
		GC.Collect ();
		GC.WaitForPendingFinalizers ();
		return 0;
	}
}

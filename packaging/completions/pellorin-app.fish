# fish completion for pellorin-app
complete -c pellorin-app -f
complete -c pellorin-app -s h -l help -d 'Print the usage text and exit'
complete -c pellorin-app -l version -d 'Print the version and exit'
complete -c pellorin-app -l autostart -d 'Share the remembered folder from the tray, as at login'

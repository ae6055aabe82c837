# Plain HTTP only redirects; this block names the hosts first, so it decides their root.
server {
	listen 80;
	listen [::]:80;
	server_name example.com www.example.com;
	return 301 https://$host$request_uri;
}

server {
	listen 443 ssl http2;
	listen [::]:443 ssl http2;
	server_name Example.COM. www.example.com *.example.com ~^(?<sub>.+)\.example\.com$ blog.example.com;
	root "/var/www/example.com/public";  # the site
	access_log off;
	access_log /var/log/nginx/example.com.access.log combined;
	error_log /var/log/nginx/example.com.error.log warn;
	include /etc/nginx/snippets/letsencrypt.conf;

	location ~ \.php$ {
		include snippets/fastcgi-php.conf;
		fastcgi_pass php;
	}
}

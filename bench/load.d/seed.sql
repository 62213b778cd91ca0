-- A realistic table for the load benchmark and deploy/sim: :days days
-- (default 200) of :per_day articles each (default 100), today included
-- (spread over the hours so far), bodies of about 2 KB of HTML with line
-- feeds between paragraphs, numbers rising with time.
-- Run as the superuser in talmeraweb; replaces the table's rows.
\set ON_ERROR_STOP 1
\if :{?days}
\else
  \set days 200
\endif
\if :{?per_day}
\else
  \set per_day 100
\endif
set timezone = 'UTC';
truncate articles;
insert into articles (id, title, content, slug, original_url, source_id, created_at)
select n,
       'Vijest broj ' || n || ': "' || left(md5(n::text), 10) || '" & reakcije',
       (select string_agg('<p>Izvještaj ' || left(md5(n::text || p::text), 10) ||
                          ' donosi detalje o događaju, izjave svjedoka i ' ||
                          '<a href="https://example.com/tema/' || p || '">pozadinu</a>. ' ||
                          repeat('Reporteri navode da je situacija pod kontrolom, a nadležni ' ||
                                 'najavljuju nove informacije tokom dana. ', 3) || '</p>',
                          E'\n')
          from generate_series(1, 6) p),
       'vijest-' || n || '-' || left(md5(n::text), 8),
       'https://example.com/vijesti/' || n,
       1 + n % 5,
       case when k = 0
         then date_trunc('day', now()) + (now() - date_trunc('day', now())) * i / :per_day
         else date_trunc('day', now()) - k * interval '1 day' + i * (interval '1 day' / :per_day)
       end
  from generate_series(0, :days - 1) k,
       generate_series(0, :per_day - 1) i,
       lateral (select (:days - 1 - k) * :per_day + i + 1 as n) num;
-- The recommended index (deploy/db/schema.sql): the day statement's own
-- test as its predicate, so the scan never reads the content to check it.
create index if not exists articles_listed on articles (created_at) where LENGTH(content) > 10;
analyze articles;
